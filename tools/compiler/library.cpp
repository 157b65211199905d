// Building a library: chunks, definitions, class order, then methods.
#include "library.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>

#include "compiler.h"
#include "engineConstants.h"
#include "lexer.h"

namespace stc {

namespace {

// Builds a class library from chunk-format texts in passes that share the state of one Builder.
// readSource splits each text at its ! marks and files the chunks as classes, later additions to
// classes, globals or method sources. orderClasses then puts the accepted classes into build.lib,
// applyExtras completes and checks them, and compileMethods compiles against the result, so this
// order of calls must stay. A chunk that fails is reported in build.errors and dropped while the
// work goes on. The functions at the end read files from disk and hand their texts to the same
// build.
struct Chunk {
  std::string text;
  // Line of the file where the text starts, right after the previous !. The newline that usually
  // follows that ! belongs to this chunk, and the scanner counts it, so tokens get their true file
  // lines.
  int line = 1;
  // True while the text holds only whitespace. A blank chunk ends a method section, so a chunk
  // with just a comment does not count as blank.
  bool blank = true;
  bool endsAtBang = false; // ended by a single !, not by the end of the file
};

// A chunk that ends inside a string, a comment or after a $ most likely met
// a ! that should have been doubled: the error says so.
CompileError withBangHint(const CompileError &e, bool endsAtBang) {
  // The messages are compared word for word with those the scanner throws; rewording one in
  // lexer.cpp without changing it here loses the hint.
  const std::string &m = e.diag.message;
  if (!endsAtBang || (m != "unterminated string" && m != "unterminated comment" && m != "character expected after $"))
    return e;
  return CompileError(e.diag.file, e.diag.line,
                      m + " (a chunk ends at a single !; inside a chunk, a ! is written !!, as in 'Hello!!' or $!!)");
}

// For !Foo methodsFor: 'a'! bar ^1! ! this gives a blank chunk, the section header, the method and
// a blank chunk that closes the section. The space between the last two marks is needed, since !!
// would be read as a literal !.
std::vector<Chunk> splitChunks(const std::string &text) {
  std::vector<Chunk> chunks;
  Chunk cur;
  int line = 1;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '!') {
      if (i + 1 < text.size() && text[i + 1] == '!') {
        cur.text += '!';
        cur.blank = false;
        i++;
        continue;
      }
      cur.endsAtBang = true;
      // Blank chunks are kept here because readSource needs them to end method sections. The tail
      // after the last ! is kept only when it has content.
      chunks.push_back(cur);
      cur = Chunk{};
      cur.line = line;
      continue;
    }
    if (c == '\n') line++;
    if (!std::isspace(static_cast<unsigned char>(c))) cur.blank = false;
    cur.text += c;
  }
  if (!cur.blank) chunks.push_back(cur); // a last chunk without '!'
  return chunks;
}

// A definition that names a class defined anywhere in the sources
// (`Foo class instanceVariableNames:`, `Foo comment:`): applied once all
// classes are known.
struct ClassExtra {
  std::string className;
  std::string file;
  int line = 0;
  bool isComment = false;
  std::string text;
};

std::vector<std::string> words(const std::string &s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

bool validIdentifier(const std::string &s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Non-ASCII characters become ?, which validIdentifier refuses, so a class or global name holding
// one is reported as an error.
std::string narrow(const std::u32string &s) {
  std::string out;
  for (char32_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

struct Builder {
  LibraryBuild build;
  // Classes in the order they were read, including duplicates and those with unknown superclasses;
  // orderClasses decides which of them reach build.lib.
  std::vector<ClassModel> defined;
  // Method sources wait here uncompiled, since their class may be defined in a later file.
  std::vector<MethodSource> methods;
  std::vector<ClassExtra> extras;

  void error(const std::string &file, int line, const std::string &msg) { build.errors.push_back({file, line, msg}); }

  // One definition chunk; answers the method section it opens, if any.
  bool definition(const std::string &file, const Chunk &ch, MethodSource &section) {
    // The list ends with an End token, and p moves only past tokens of other kinds, so reading
    // toks[p] needs no bounds check. Passing ch.line makes errors name lines of the file, not of
    // the chunk.
    std::vector<Token> toks = scanTokens(ch.text, file, ch.line);
    int line = toks.empty() ? ch.line : toks[0].line;
    size_t p = 0;
    if (toks[p].kind == Tok::End) return false; // a comment only
    if (toks[p].kind != Tok::Ident) throw CompileError(file, line, "expected a definition");
    std::string receiver = toks[p++].text;
    bool meta = false;
    if (toks[p].kind == Tok::Ident && toks[p].text == "class") {
      meta = true;
      p++;
    }
    std::vector<std::pair<std::string, Token>> parts;
    while (toks[p].kind == Tok::Keyword) {
      std::string kw = toks[p++].text;
      // An identifier is let through for the nil in Smalltalk at: #Name put: nil; stringArg
      // refuses it wherever a string is required.
      if (toks[p].kind != Tok::Literal && toks[p].kind != Tok::Ident)
        throw CompileError(file, toks[p].line, "expected a literal argument for '" + kw + "'");
      parts.push_back({kw, toks[p++]});
    }
    if (toks[p].kind != Tok::End) throw CompileError(file, toks[p].line, "unexpected '" + toks[p].text + "' in a definition");
    if (parts.empty()) throw CompileError(file, line, "expected a definition message");
    auto stringArg = [&](const Token &t, const std::string &kw) {
      if (t.kind != Tok::Literal || (t.lit.kind != LitKind::String && t.lit.kind != LitKind::Symbol))
        throw CompileError(file, t.line, "'" + kw + "' expects a string");
      return narrow(t.lit.text);
    };
    const std::string &first = parts[0].first;
    // The section is filled only when true is answered. It serves as a template: readSource copies
    // it for each method chunk and adds the text and line.
    if (first == "methodsFor:" && parts.size() == 1) {
      section.className = receiver;
      section.classSide = meta;
      section.category = stringArg(parts[0].second, first);
      section.file = file;
      return true;
    }
    if (meta && first == "instanceVariableNames:" && parts.size() == 1) {
      extras.push_back({receiver, file, line, false, stringArg(parts[0].second, first)});
      return false;
    }
    if (!meta && first == "comment:" && parts.size() == 1) {
      extras.push_back({receiver, file, line, true, stringArg(parts[0].second, first)});
      return false;
    }
    // Must come before the class kinds below, where at: would be reported as an unknown
    // definition.
    if (!meta && receiver == "Smalltalk" && parts.size() == 2 && first == "at:" && parts[1].first == "put:") {
      const Token &t = parts[0].second;
      if (t.kind != Tok::Literal || t.lit.kind != LitKind::Symbol) throw CompileError(file, t.line, "expected a symbol");
      std::string name = narrow(t.lit.text);
      if (!validIdentifier(name) || !std::isupper(static_cast<unsigned char>(name[0])))
        throw CompileError(file, t.line, "a global's name must start with a capital letter");
      if (std::find(build.lib.globals.begin(), build.lib.globals.end(), name) != build.lib.globals.end())
        throw CompileError(file, t.line, "global '" + name + "' is defined twice");
      build.lib.globals.push_back(name);
      return false;
    }
    // The first keyword alone decides the kind of class; the remaining keywords are attributes
    // that may come in any order.
    static const std::pair<const char *, ClassKind> kinds[] = {
        {"subclass:", ClassKind::Fixed},          {"variableSubclass:", ClassKind::Pointers},
        {"variableByteSubclass:", ClassKind::Bytes}, {"variableWordSubclass:", ClassKind::Words},
        {"weakSubclass:", ClassKind::Weak},       {"ephemeronSubclass:", ClassKind::Ephemeron},
    };
    const ClassKind *kind = nullptr;
    for (const auto &k : kinds)
      if (first == k.first) kind = &k.second;
    if (meta || !kind) throw CompileError(file, line, "unknown definition '" + receiver + (meta ? " class " : " ") + first + "'");
    ClassModel c;
    const Token &nameTok = parts[0].second;
    if (nameTok.kind != Tok::Literal || nameTok.lit.kind != LitKind::Symbol)
      throw CompileError(file, nameTok.line, "expected the new class's name as a symbol");
    c.name = narrow(nameTok.lit.text);
    if (!validIdentifier(c.name) || !std::isupper(static_cast<unsigned char>(c.name[0])))
      throw CompileError(file, nameTok.line, "a class name must start with a capital letter");
    // An empty superclass marks a root class, for which orderClasses skips the lookup.
    c.superclass = receiver == "nil" ? "" : receiver;
    c.kind = *kind;
    c.file = file;
    c.line = line;
    // Starts at 1 because part 0 holds the class name. If a keyword is repeated, the last value
    // wins.
    for (size_t i = 1; i < parts.size(); i++) {
      const std::string &kw = parts[i].first;
      std::string v = stringArg(parts[i].second, kw);
      if (kw == "instanceVariableNames:") c.instVars = words(v);
      else if (kw == "classVariableNames:") c.classVars = words(v);
      else if (kw == "classInstanceVariableNames:") c.classInstVars = words(v);
      else if (kw == "package:" || kw == "category:") c.package = v;
      else if (kw == "poolDictionaries:") {
        if (!words(v).empty()) throw CompileError(file, parts[i].second.line, "pool dictionaries are not supported");
      } else {
        throw CompileError(file, parts[i].second.line, "unknown class definition keyword '" + kw + "'");
      }
    }
    for (const auto *list : {&c.instVars, &c.classVars, &c.classInstVars})
      for (const std::string &n : *list)
        if (!validIdentifier(n)) throw CompileError(file, line, "'" + n + "' is not a valid variable name");
    for (const std::string &n : c.classVars)
      if (!std::isupper(static_cast<unsigned char>(n[0])))
        throw CompileError(file, line, "class variable '" + n + "' must start with a capital letter");
    // Reached only after all the checks above, so a definition that throws adds nothing to the
    // class list.
    defined.push_back(std::move(c));
    return false;
  }

  void readSource(const SourceText &s) {
    std::vector<Chunk> chunks = splitChunks(s.text);
    // Both variables are local, so a section left open at the end of one file does not run on into
    // the next.
    bool inMethods = false;
    MethodSource section;
    for (const Chunk &ch : chunks) {
      if (inMethods) {
        if (ch.blank) {
          inMethods = false;
          continue;
        }
        MethodSource m = section;
        m.text = ch.text;
        m.line = ch.line;
        m.endsAtBang = ch.endsAtBang;
        methods.push_back(m);
        continue;
      }
      if (ch.blank) continue;
      try {
        // If definition throws, the assignment does not happen and inMethods stays false. Just
        // this chunk is lost, and the loop goes on with the next one.
        inMethods = definition(s.path, ch, section);
      } catch (const CompileError &e) {
        build.errors.push_back(withBangHint(e, ch.endsAtBang).diag);
      }
    }
  }

  // Superclasses before subclasses; unknown superclasses and cycles are errors.
  void orderClasses() {
    std::map<std::string, size_t> byName;
    for (size_t i = 0; i < defined.size(); i++) {
      // The first definition of a name wins. A later one is reported and gets no entry in byName,
      // which is how the last loop knows to pass over it.
      if (byName.count(defined[i].name)) {
        error(defined[i].file, defined[i].line, "class '" + defined[i].name + "' is defined twice");
        continue;
      }
      byName[defined[i].name] = i;
    }
    std::vector<int> state(defined.size(), 0); // 0 new, 1 visiting, 2 done, 3 refused
    // Depth-first placement: a class is appended only after its superclass has been placed. The
    // answer tells whether the class is in the library, and the state makes sure it is placed or
    // refused once.
    std::function<bool(size_t)> place = [&](size_t i) -> bool {
      if (state[i] == 2) return true;
      if (state[i] == 3) return false;
      ClassModel &c = defined[i];
      // Meeting a class that is still being visited means a cycle. With A under B and B under A,
      // placing A visits B and comes back to A: one error is reported, and both end in state 3.
      if (state[i] == 1) {
        error(c.file, c.line, "class '" + c.name + "' inherits from itself");
        state[i] = 3;
        return false;
      }
      state[i] = 1;
      if (!c.superclass.empty()) {
        auto it = byName.find(c.superclass);
        if (it == byName.end()) {
          error(c.file, c.line, "superclass '" + c.superclass + "' of '" + c.name + "' is not defined");
          state[i] = 3;
          return false;
        }
        // The superclass was refused and its error already reported, so the subclass is refused
        // without another message.
        if (!place(it->second)) {
          state[i] = 3;
          return false;
        }
      }
      state[i] = 2;
      // The size before push_back is the position the class is about to take, so these two
      // statements must keep their order.
      build.lib.index[c.name] = build.lib.classes.size();
      build.lib.classes.push_back(c);
      return true;
    };
    for (size_t i = 0; i < defined.size(); i++)
      if (byName[defined[i].name] == i) place(i);
  }

  void applyExtras() {
    // Runs in source order, so a later comment or variable list replaces an earlier one, including
    // a list given in the class definition itself. The checks below come after this loop because
    // they must see the final lists.
    for (const ClassExtra &x : extras) {
      ClassModel *c = build.lib.find(x.className);
      if (!c) error(x.file, x.line, "class '" + x.className + "' is not defined");
      else if (x.isComment) c->comment = x.text;
      else c->classInstVars = words(x.text);
    }
    // instance variable names must not repeat down a chain
    for (ClassModel &c : build.lib.classes) {
      // Instance side first, then class side. The two have separate sets, so a name may be used
      // once on each. An error here does not remove the class, and its methods are still compiled.
      for (bool side : {false, true}) {
        std::vector<std::string> all = build.lib.allInstVars(c.name, side);
        std::set<std::string> seen;
        for (const std::string &n : all)
          if (!seen.insert(n).second)
            error(c.file, c.line, "instance variable '" + n + "' of '" + c.name + (side ? " class" : "") + "' is defined twice");
      }
      // The count has to fit the named-slot mask of the engine's class format; exactly cfMaxNamed
      // variables are still accepted.
      if (build.lib.allInstVars(c.name, false).size() > static_cast<size_t>(cfMaxNamed))
        error(c.file, c.line, "class '" + c.name + "' has too many instance variables");
      // The engine makes no instance of such a class: the methods it would
      // inherit read slots that a body of bytes does not hold.
      if ((c.kind == ClassKind::Bytes || c.kind == ClassKind::Words) && !build.lib.allInstVars(c.name, false).empty())
        error(c.file, c.line, "class '" + c.name + "' holds " + (c.kind == ClassKind::Bytes ? "bytes" : "words") +
                                  " and cannot have instance variables");
    }
  }

  void compileMethods() {
    for (const MethodSource &src : methods) {
      ClassModel *c = build.lib.find(src.className);
      // Also reached for a class that orderClasses refused, so each of its methods gets an error
      // of its own.
      if (!c) {
        error(src.file, src.line, "methods for undefined class '" + src.className + "'");
        continue;
      }
      try {
        // Compiling comes before the duplicate test because the selector is known only from the
        // compiled method. Of two methods with the same selector on the same side, the first one
        // is kept.
        MethodModel m = compileMethod(build.lib, src);
        std::vector<MethodModel> &list = src.classSide ? c->classMethods : c->methods;
        bool dup = std::any_of(list.begin(), list.end(), [&](const MethodModel &o) { return o.selector == m.selector; });
        if (dup) {
          error(m.file, m.line, "method " + methodName(c->name, src.classSide, m.selector) + " is defined twice");
          continue;
        }
        list.push_back(std::move(m));
      } catch (const CompileError &e) {
        build.errors.push_back(withBangHint(e, src.endsAtBang).diag);
      }
    }
  }

  // Names a method as errors show it: Foo>>bar on the instance side, Foo class>>bar on the class
  // side.
  static std::string methodName(const std::string &cls, bool meta, const std::string &sel) {
    return cls + (meta ? " class" : "") + ">>" + sel;
  }
};

} // namespace

LibraryBuild buildLibrary(const std::vector<SourceText> &sources) {
  Builder b;
  for (const SourceText &s : sources) b.readSource(s);
  b.orderClasses();
  b.applyExtras();
  b.compileMethods();
  // The build is a member of a local object, so it would be copied without std::move.
  return std::move(b.build);
}

std::vector<std::string> sourceFilesIn(const std::string &directory) {
  std::vector<std::string> files;
  std::error_code ec;
  // Looks at this directory only and does not enter subdirectories. The iteration order is
  // unspecified, hence the sort below: file order decides which of two duplicate definitions is
  // kept.
  for (const auto &e : std::filesystem::directory_iterator(directory, ec))
    if (e.is_regular_file() && e.path().extension() == ".st") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

LibraryBuild buildLibraryFromFiles(const std::vector<std::string> &paths) {
  std::vector<SourceText> sources;
  // Kept apart because buildLibrary makes its own error list; they are put in front of it at the
  // end.
  std::vector<Diagnostic> readErrors;
  for (const std::string &p : paths) {
    std::vector<std::string> files;
    // A path that is not a directory is taken as a file whatever its extension; the .st filter
    // applies only inside directories.
    if (std::filesystem::is_directory(p)) files = sourceFilesIn(p);
    else files.push_back(p);
    for (const std::string &f : files) {
      // Binary mode keeps the bytes as they are on disk, with no line-end translation.
      std::ifstream in(f, std::ios::binary);
      if (!in) {
        readErrors.push_back({f, 0, "cannot read the file"});
        continue;
      }
      std::ostringstream text;
      text << in.rdbuf();
      sources.push_back({f, text.str()});
    }
  }
  LibraryBuild b = buildLibrary(sources);
  b.errors.insert(b.errors.begin(), readErrors.begin(), readErrors.end());
  return b;
}

} // namespace stc

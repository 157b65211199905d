// The method compiler: scope analysis, then code generation.
//
// Functions. A method and every block that is not inlined is a Function
// with its own frame, temporaries and literal frame. Inside a block, `self`
// is the block closure, so a block that needs its method's receiver gets it
// as a copied value, and reaches instance variables through it (push/pop
// slot of the object held in a temporary).
//
// Captured variables. A temporary read by an inner block is copied into the
// block when the block is made. A captured temporary whose value may change
// after a block copied it lives instead in a temp vector (an Array held in
// a temporary of its function), and the vector is copied: one written by an
// inner block, written after the first block that captures it, or written
// in a loop that also captures it. Copied values follow a block's arguments
// and temporaries in its frame (pushed by the copy-values instruction at the
// block's start) and are never stored into. The index of an inlined to:do:
// is copied too, so each iteration's blocks keep that iteration's value, and
// a variable declared in a block inlined in a loop gets its own temp vector,
// made afresh at each iteration.
//
// Blocks. A block that contains a ^ (itself or in a nested block) needs its
// outer context to find its home: it is a full block (its own block and
// every block around it). Other blocks are copying blocks without context.
// The non-local return names the number of outer-context links to walk.
//
// Inlined forms. ifTrue: and friends, and:/or:, the while loops, repeat,
// to:do:, to:by:do:, timesRepeat: and the ifNil: family compile into
// conditional jumps when their block arguments are literal blocks of the
// right arity. Loops open with a loop head and close with a backward jump
// to it; forward jumps are sized exactly because the code they skip is
// generated first into its own buffer.
//
// Reachability. Code after a return is never generated: a statement list
// stops at a return, and a branch that ends in one emits no jump.
#include "compiler.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_map>

#include "diag.h"
#include "encode.h"
#include "engineConstants.h"
#include "parser.h"
#include "registryData.h"
#include "tran/bytecodes.h"

namespace stc {

namespace {

enum Ref : int { RefNone, RefTemp, RefInstVar, RefClassVar, RefGlobal, RefSelf, RefSuper, RefThisContext };

enum InlineForm : int {
  InlNone,
  InlIfTrue,
  InlIfFalse,
  InlIfTrueIfFalse,
  InlIfFalseIfTrue,
  InlAnd,
  InlOr,
  InlWhileTrue,
  InlWhileFalse,
  InlWhileTrueUnary,
  InlWhileFalseUnary,
  InlRepeat,
  InlToDo,
  InlToByDo,
  InlTimesRepeat,
  InlIfNil,
  InlIfNotNil,
  InlIfNilIfNotNil,
  InlIfNotNilIfNil,
};

constexpr int maxLiterals = 65536;
constexpr int maxTempIndex = 255;
constexpr int maxFrameWords = 255;
constexpr int frameFixedWords = 5;
constexpr size_t maxBraceOnStack = 64; // longer brace arrays are filled by at:put: // return address, caller fp, context, n-method, receiver

struct Function;

} // namespace

struct Loop {
  int start = 0, end = 0; // analysis positions of the loop's first and last node
  Function *fn = nullptr;
};

struct Var {
  Scope *scope = nullptr; // where it is declared
  struct Write {
    int pos;
    Loop *loop; // the outermost loop around the write that began after the declaration
  };
  std::string name;
  Function *fn = nullptr;
  int line = 0;
  bool fnParam = false;  // an argument of its function
  bool readOnly = false; // an argument of its function or of an inlined block
  bool captured = false;
  bool written = false;
  bool remote = false;
  int index = -1; // temporary index, or slot of the temp vector when remote
  int declPos = 0;
  bool innerWrite = false;   // assigned from an inner block
  std::vector<Write> writes; // assignments in its own function
  std::vector<int> captures; // positions of the blocks (made in its function) that copy it
};

struct Scope {
  Scope *outer = nullptr;
  Function *fn = nullptr;
  std::vector<Var *> vars;
  bool perIteration = false; // an inlined block inside a loop of its function
  // The temp vector of the captured variables that live here: a function's
  // root scope holds the vector made on entry, a per-iteration scope one
  // made afresh at each iteration.
  int vectorTemp = -1;
  int vectorSize = 0;
};

namespace {

struct Copied {
  enum Kind { Self, Value, Vector } kind;
  Var *var = nullptr;       // Value
  Scope *owner = nullptr;    // Vector: the scope whose vector is copied
};

struct Function {
  Function *outer = nullptr;
  Node *block = nullptr; // null for the method
  int depth = 0;         // 0 method, 1 block in the method, ...
  int line = 0;
  int blockPos = 0;      // analysis position of the block node
  std::vector<Var *> vars; // declaration order, arguments first
  bool needsSelf = false;
  bool hasReturn = false; // contains a ^ (here or in a nested block): full block
  bool instVarAccess = false;
  std::vector<Var *> free; // outer variables referenced, in order of first reference
  // Layout
  int numArgs = 0;
  int numTemps = 0;
  Scope *root = nullptr; // the scope of the method or block itself
  std::vector<Scope *> vectorScopes; // scopes with a temp vector, root first
  std::vector<Copied> copied;

  int copiedIndex(Copied::Kind kind, Var *v, Scope *owner) const {
    for (size_t k = 0; k < copied.size(); k++) {
      const Copied &c = copied[k];
      if (c.kind == kind && (kind != Copied::Value || c.var == v) && (kind != Copied::Vector || c.owner == owner))
        return numArgs + numTemps + static_cast<int>(k);
    }
    return -1;
  }
};

bool isBlockOf(const Node *n, size_t params) {
  return n->kind == NodeKind::Block && n->params.size() == params;
}

bool isSmallIntLiteral(const Node *n) { return n->kind == NodeKind::Literal && n->lit.kind == LitKind::SmallInteger; }

bool isVariable(const Node *n, const char *name) { return n->kind == NodeKind::Variable && n->name == name; }

// The inlined form of a send, from its selector and literal block arguments.
int inlineFormOf(const Node *n) {
  const std::string &s = n->selector;
  const Node *r = n->receiver.get();
  auto arg = [&](size_t i) { return n->args[i].get(); };
  if (isVariable(r, "super")) return InlNone;
  if (s == "ifTrue:" && isBlockOf(arg(0), 0)) return InlIfTrue;
  if (s == "ifFalse:" && isBlockOf(arg(0), 0)) return InlIfFalse;
  if (s == "ifTrue:ifFalse:" && isBlockOf(arg(0), 0) && isBlockOf(arg(1), 0)) return InlIfTrueIfFalse;
  if (s == "ifFalse:ifTrue:" && isBlockOf(arg(0), 0) && isBlockOf(arg(1), 0)) return InlIfFalseIfTrue;
  if (s == "and:" && isBlockOf(arg(0), 0)) return InlAnd;
  if (s == "or:" && isBlockOf(arg(0), 0)) return InlOr;
  if (s == "whileTrue:" && isBlockOf(r, 0) && isBlockOf(arg(0), 0)) return InlWhileTrue;
  if (s == "whileFalse:" && isBlockOf(r, 0) && isBlockOf(arg(0), 0)) return InlWhileFalse;
  if (s == "whileTrue" && isBlockOf(r, 0)) return InlWhileTrueUnary;
  if (s == "whileFalse" && isBlockOf(r, 0)) return InlWhileFalseUnary;
  if (s == "repeat" && isBlockOf(r, 0)) return InlRepeat;
  if (s == "to:do:" && isBlockOf(arg(1), 1)) return InlToDo;
  if (s == "to:by:do:" && isBlockOf(arg(2), 1) && isSmallIntLiteral(arg(1)) && arg(1)->lit.smallInt != 0)
    return InlToByDo;
  if (s == "timesRepeat:" && isBlockOf(arg(0), 0)) return InlTimesRepeat;
  if (s == "ifNil:" && isBlockOf(arg(0), 0)) return InlIfNil;
  if (s == "ifNotNil:" && (isBlockOf(arg(0), 0) || isBlockOf(arg(0), 1))) return InlIfNotNil;
  if (s == "ifNil:ifNotNil:" && isBlockOf(arg(0), 0) && (isBlockOf(arg(1), 0) || isBlockOf(arg(1), 1)))
    return InlIfNilIfNotNil;
  if (s == "ifNotNil:ifNil:" && (isBlockOf(arg(0), 0) || isBlockOf(arg(0), 1)) && isBlockOf(arg(1), 0))
    return InlIfNotNilIfNil;
  return InlNone;
}

bool isPseudoVariable(const std::string &name) {
  return name == "self" || name == "super" || name == "thisContext" || name == "nil" || name == "true" ||
         name == "false";
}

std::string literalKey(const Literal &l) {
  std::string k(1, static_cast<char>('a' + static_cast<int>(l.kind)));
  switch (l.kind) {
  case LitKind::SmallInteger: return k + std::to_string(l.smallInt);
  case LitKind::LargeInteger:
    k += l.negative ? '-' : '+';
    return k + std::string(l.bytes.begin(), l.bytes.end());
  case LitKind::Float:
  case LitKind::Double: return k + std::string(reinterpret_cast<const char *>(&l.number), sizeof l.number);
  case LitKind::Character: return k + std::to_string(l.code);
  case LitKind::String:
  case LitKind::Symbol:
    for (char32_t c : l.text) k += std::to_string(static_cast<uint32_t>(c)) + ",";
    return k;
  case LitKind::ByteArray: return k + std::string(l.bytes.begin(), l.bytes.end());
  case LitKind::Binding: return k + l.name + "|" + l.owner;
  case LitKind::ClassObject: return k + l.name + (l.meta ? "|meta" : "");
  case LitKind::Array:
    k += "(";
    for (const Literal &e : l.elements) {
      std::string ek = literalKey(e);
      k += std::to_string(ek.size()) + ":" + ek;
    }
    return k + ")";
  default: return k;
  }
}

Literal symbolLiteral(const std::string &s) {
  Literal l;
  l.kind = LitKind::Symbol;
  l.text.assign(s.begin(), s.end());
  return l;
}

// ---------------------------------------------------------------- analysis

struct Compilation {
  const LibraryModel &lib;
  const MethodSource &src;
  std::vector<std::string> instVars;
  bool contextClass = false;
  MethodNode method;
  std::deque<Var> varStore;
  std::deque<Scope> scopeStore;
  std::deque<Function> fnStore;
  std::deque<Loop> loopStore;
  std::vector<Loop *> loops; // the inlined loops being visited, outermost first
  int pos = 0;               // visit order of the nodes: the order the code runs in, loops aside
  std::unordered_map<const Node *, Function *> blockFns;

  Compilation(const LibraryModel &l, const MethodSource &s) : lib(l), src(s) {
    instVars = lib.allInstVars(src.className, src.classSide);
    contextClass = !src.classSide && lib.inheritsFrom(src.className, contextRootClass);
  }

  [[noreturn]] void fail(int line, const std::string &msg) { throw CompileError(src.file, line, msg); }

  Function *newFunction(Function *outer, Node *block, int line) {
    fnStore.emplace_back();
    Function *f = &fnStore.back();
    f->outer = outer;
    f->block = block;
    f->depth = outer ? outer->depth + 1 : 0;
    f->line = line;
    return f;
  }

  Scope *newScope(Scope *outer, Function *fn) {
    scopeStore.emplace_back();
    Scope *s = &scopeStore.back();
    s->outer = outer;
    s->fn = fn;
    return s;
  }

  Var *declare(Scope *s, const std::string &name, int line, bool fnParam, bool readOnly) {
    if (isPseudoVariable(name)) fail(line, "'" + name + "' cannot be used as a name");
    for (Scope *t = s; t; t = t->outer)
      for (Var *v : t->vars)
        if (v->name == name) fail(line, "'" + name + "' is already defined");
    for (const std::string &iv : instVars)
      if (iv == name) fail(line, "'" + name + "' is already an instance variable");
    varStore.emplace_back();
    Var *v = &varStore.back();
    v->name = name;
    v->fn = s->fn;
    v->line = line;
    v->fnParam = fnParam;
    v->readOnly = readOnly;
    v->declPos = pos;
    v->scope = s;
    s->vars.push_back(v);
    s->fn->vars.push_back(v);
    return v;
  }

  Var *hiddenVar(Function *fn, int line) {
    varStore.emplace_back();
    Var *v = &varStore.back();
    v->fn = fn;
    v->line = line;
    v->written = true;
    fn->vars.push_back(v);
    return v;
  }

  void markSelf(Function *f) {
    for (Function *g = f; g->outer; g = g->outer) g->needsSelf = true;
  }

  void noteUse(Var *v, Function *from) {
    if (v->fn == from) return;
    v->captured = true;
    Function *made = from; // the block made in v's function that copies v
    for (Function *g = from; g != v->fn; g = g->outer) {
      bool known = false;
      for (Var *w : g->free) known = known || w == v;
      if (!known) g->free.push_back(v);
      made = g;
    }
    v->captures.push_back(made->blockPos);
  }

  void noteWrite(Var *v, Function *fn) {
    v->written = true;
    if (v->fn != fn) {
      v->innerWrite = true;
      return;
    }
    Loop *outer = nullptr;
    for (Loop *l : loops)
      if (l->fn == v->fn && l->start > v->declPos) {
        outer = l;
        break;
      }
    v->writes.push_back({pos, outer});
  }

  Loop *beginLoop(Function *fn) {
    loopStore.emplace_back();
    Loop *l = &loopStore.back();
    l->start = pos;
    l->fn = fn;
    loops.push_back(l);
    return l;
  }

  void endLoop(Loop *l) {
    l->end = pos;
    loops.pop_back();
  }

  // Whether a block may see a value of v other than the one it copied.
  static bool needsVector(const Var *v) {
    if (!v->captured) return false;
    if (v->innerWrite) return true;
    int first = *std::min_element(v->captures.begin(), v->captures.end());
    for (const Var::Write &w : v->writes) {
      if (w.pos > first) return true;
      if (w.loop)
        for (int c : v->captures)
          if (c >= w.loop->start && c <= w.loop->end) return true;
    }
    return false;
  }

  // Resolves a name read (forStore false) or assigned (true) in scope s.
  void resolve(Node *n, Scope *s, bool forStore) {
    const std::string &name = n->name;
    Function *fn = s->fn;
    if (name == "self" || name == "super" || name == "thisContext") {
      if (forStore) fail(n->line, "cannot assign to '" + name + "'");
      n->ref = name == "self" ? RefSelf : name == "super" ? RefSuper : RefThisContext;
      if (n->ref != RefThisContext) markSelf(fn);
      return;
    }
    for (Scope *t = s; t; t = t->outer)
      for (Var *v : t->vars)
        if (v->name == name) {
          if (forStore) {
            if (v->readOnly) fail(n->line, "cannot assign to argument '" + name + "'");
            noteWrite(v, fn);
          }
          n->ref = RefTemp;
          n->var = v;
          noteUse(v, fn);
          return;
        }
    for (size_t i = 0; i < instVars.size(); i++)
      if (instVars[i] == name) {
        n->ref = RefInstVar;
        n->refIndex = static_cast<int>(i);
        fn->instVarAccess = true;
        markSelf(fn);
        return;
      }
    if (const ClassModel *owner = lib.classVarOwner(src.className, name)) {
      n->ref = RefClassVar;
      n->refOwner = owner->name;
      return;
    }
    if (lib.isGlobal(name)) {
      if (forStore && lib.find(name)) fail(n->line, "cannot assign to class '" + name + "'");
      n->ref = RefGlobal;
      return;
    }
    fail(n->line, "undeclared variable '" + name + "'");
  }

  void visitStatements(std::vector<NodePtr> &stmts, Scope *s) {
    for (NodePtr &st : stmts) visit(st.get(), s);
  }

  enum ParamUse { ParamNone, ParamLoopIndex, ParamStored };

  void visitInlinedBlock(Node *b, Scope *s, ParamUse use) {
    b->inlined = true;
    pos++;
    Scope *inner = newScope(s, s->fn);
    b->scope = inner;
    for (Loop *l : loops) inner->perIteration = inner->perIteration || l->fn == s->fn;
    for (const std::string &p : b->params) {
      Var *v = declare(inner, p, b->line, false, true);
      if (use == ParamStored) noteWrite(v, s->fn); // stored once, before the block's statements run
      // a loop index is written only between iterations: blocks copy each iteration's value
      if (use == ParamLoopIndex) v->written = true;
    }
    for (const std::string &t : b->temps) declare(inner, t, b->line, false, false);
    visitStatements(b->args, inner);
  }

  void visitBlock(Node *b, Scope *s) {
    Function *f = newFunction(s->fn, b, b->line);
    f->blockPos = pos;
    blockFns[b] = f;
    Scope *inner = newScope(s, f);
    f->root = inner;
    b->scope = inner;
    for (const std::string &p : b->params) declare(inner, p, b->line, true, true);
    for (const std::string &t : b->temps) declare(inner, t, b->line, false, false);
    visitStatements(b->args, inner);
  }

  void visitSend(Node *n, Scope *s) {
    n->inlineForm = inlineFormOf(n);
    Node *r = n->receiver.get();
    auto arg = [&](size_t i) { return n->args[i].get(); };
    switch (n->inlineForm) {
    case InlNone:
      if (isVariable(r, "super") || r->kind == NodeKind::CascadeReceiver) {
        if (r->kind == NodeKind::Variable) resolve(r, s, false);
      } else {
        visit(r, s);
      }
      for (NodePtr &a : n->args) visit(a.get(), s);
      return;
    case InlWhileTrue:
    case InlWhileFalse: {
      Loop *l = beginLoop(s->fn);
      visitInlinedBlock(r, s, ParamNone);
      visitInlinedBlock(arg(0), s, ParamNone);
      endLoop(l);
      return;
    }
    case InlWhileTrueUnary:
    case InlWhileFalseUnary:
    case InlRepeat: {
      Loop *l = beginLoop(s->fn);
      visitInlinedBlock(r, s, ParamNone);
      endLoop(l);
      return;
    }
    case InlToDo:
    case InlToByDo: {
      visit(r, s);
      visit(arg(0), s);
      if (n->inlineForm == InlToByDo) visit(arg(1), s);
      if (!isSmallIntLiteral(arg(0))) n->hidden.push_back(hiddenVar(s->fn, n->line));
      Loop *l = beginLoop(s->fn);
      visitInlinedBlock(n->args.back().get(), s, ParamLoopIndex);
      endLoop(l);
      return;
    }
    case InlTimesRepeat: {
      visit(r, s);
      n->hidden.push_back(hiddenVar(s->fn, n->line)); // counter
      if (!isSmallIntLiteral(r)) n->hidden.push_back(hiddenVar(s->fn, n->line));
      Loop *l = beginLoop(s->fn);
      visitInlinedBlock(arg(0), s, ParamNone);
      endLoop(l);
      return;
    }
    default:
      // the conditional forms: receiver, then each block argument in line
      visit(r, s);
      for (NodePtr &a : n->args) visitInlinedBlock(a.get(), s, ParamStored);
      return;
    }
  }

  void visit(Node *n, Scope *s) {
    pos++;
    switch (n->kind) {
    case NodeKind::Literal:
    case NodeKind::CascadeReceiver: return;
    case NodeKind::Variable:
      if (n->name == "super") fail(n->line, "'super' must be the receiver of a message");
      resolve(n, s, false);
      return;
    case NodeKind::Assign:
      visit(n->receiver.get(), s);
      resolve(n, s, true);
      return;
    case NodeKind::Send: visitSend(n, s); return;
    case NodeKind::Cascade:
      if (isVariable(n->receiver.get(), "super")) resolve(n->receiver.get(), s, false);
      else visit(n->receiver.get(), s);
      for (NodePtr &part : n->args) visit(part.get(), s);
      return;
    case NodeKind::Block: visitBlock(n, s); return;
    case NodeKind::Brace:
      for (NodePtr &e : n->args) visit(e.get(), s);
      return;
    case NodeKind::Return:
      for (Function *g = s->fn; g->outer; g = g->outer) g->hasReturn = true;
      visit(n->receiver.get(), s);
      return;
    }
  }

  // The scope whose temp vector holds a remote variable.
  static Scope *vectorScope(const Var *v) { return v->scope->perIteration ? v->scope : v->fn->root; }

  void layout(Function *f) {
    int idx = 0;
    for (Var *v : f->vars)
      if (v->fnParam) v->index = idx++;
    f->numArgs = idx;
    for (Var *v : f->vars) {
      if (v->fnParam) continue;
      v->remote = needsVector(v);
      if (!v->remote) v->index = idx++;
    }
    for (Var *v : f->vars)
      if (v->remote) {
        Scope *owner = vectorScope(v);
        if (owner->vectorSize == 0) f->vectorScopes.push_back(owner);
        v->index = owner->vectorSize++;
      }
    // the root's vector first, then the per-iteration ones in order of declaration
    std::stable_partition(f->vectorScopes.begin(), f->vectorScopes.end(), [f](Scope *sc) { return sc == f->root; });
    for (Scope *sc : f->vectorScopes) sc->vectorTemp = idx++;
    f->numTemps = idx - f->numArgs;
    if (f->outer) {
      if (f->needsSelf) f->copied.push_back({Copied::Self, nullptr, nullptr});
      for (Var *v : f->free) {
        if (!v->remote) {
          f->copied.push_back({Copied::Value, v, nullptr});
        } else if (f->copiedIndex(Copied::Vector, nullptr, vectorScope(v)) < 0) {
          f->copied.push_back({Copied::Vector, nullptr, vectorScope(v)});
        }
      }
    }
    // arguments, temporaries and copied values share the one-byte temporary index
    if (idx + static_cast<int>(f->copied.size()) > maxTempIndex)
      fail(f->line, "too many temporaries (limit " + std::to_string(maxTempIndex) + ")");
  }

  Function *analyse() {
    Function *m = newFunction(nullptr, nullptr, method.line);
    Scope *s = newScope(nullptr, m);
    m->root = s;
    method.scope = s;
    for (const std::string &p : method.params) declare(s, p, method.line, true, true);
    if (!method.errorTemp.empty()) declare(s, method.errorTemp, method.line, false, false);
    for (const std::string &t : method.temps) declare(s, t, method.line, false, false);
    visitStatements(method.body, s);
    for (Function &f : fnStore) layout(&f);
    return m;
  }
};

// ---------------------------------------------------------------- generation

struct Branch {
  Code code;
  bool falls = true;
};

struct Gen {
  Compilation &C;
  Function *fn;
  std::shared_ptr<MethodModel> model;
  Code out;
  int depth = 0, maxDepth = 0;
  bool reachable = true;
  std::unordered_map<std::string, int> literalSlots;
  bool cascadeSuper = false, cascadeNonImm = false;
  int loopDepth = 0; // inlined loops around the code being generated

  Gen(Compilation &c, Function *f) : C(c), fn(f), model(std::make_shared<MethodModel>()) {}

  [[noreturn]] void fail(int line, const std::string &msg) { C.fail(line, msg); }

  void grow(int n) {
    depth += n;
    if (depth > maxDepth) maxDepth = depth;
  }

  int literal(const Literal &l, int line) {
    std::string key = l.kind == LitKind::Block ? std::string() : literalKey(l);
    if (!key.empty()) {
      auto it = literalSlots.find(key);
      if (it != literalSlots.end()) return it->second;
    }
    if (model->literals.size() >= static_cast<size_t>(maxLiterals))
      fail(line, "too many literals (limit " + std::to_string(maxLiterals) + ")");
    int index = static_cast<int>(model->literals.size());
    model->literals.push_back(l);
    if (!key.empty()) literalSlots[key] = index;
    return index;
  }

  void op(uint8_t b) { out.push_back(b); }

  Branch sub(const std::function<void()> &f) {
    Code saved;
    saved.swap(out);
    int d = depth;
    bool r = reachable;
    reachable = true;
    f();
    Branch b{std::move(out), reachable};
    out.swap(saved);
    depth = d;
    reachable = r;
    return b;
  }

  void append(const Code &c) { out.insert(out.end(), c.begin(), c.end()); }

  // Jumps carry at most a 16-bit extension of 1024-byte units.
  void checkJump(size_t distance) {
    constexpr size_t maxJump = static_cast<size_t>(bcJumpRange - 1) + (static_cast<size_t>(bcMaxExtension) << bcJumpExtShift);
    if (distance > maxJump) fail(fn->line, "jump too long (more than " + std::to_string(maxJump) + " bytes)");
  }

  // ---- values

  void pushSelf() {
    if (!fn->outer) op(bcPushSelf);
    else encPushTemp(out, fn->copiedIndex(Copied::Self, nullptr, nullptr));
    grow(1);
  }

  int vectorTempOf(Scope *owner) {
    return owner->fn == fn ? owner->vectorTemp : fn->copiedIndex(Copied::Vector, nullptr, owner);
  }

  void makeVector(Scope *sc) {
    encOperand(out, bcNewArray, static_cast<uint32_t>(sc->vectorSize - 1));
    grow(1);
    encPopIntoTemp(out, sc->vectorTemp);
    grow(-1);
  }

  void loadVar(Var *v) {
    if (v->remote) encPushTempSlot(out, vectorTempOf(Compilation::vectorScope(v)), v->index);
    else if (v->fn == fn) encPushTemp(out, v->index);
    else encPushTemp(out, fn->copiedIndex(Copied::Value, v, nullptr));
    grow(1);
  }

  // Pops the top into the variable; with keep, pushes it again.
  void storeVar(Var *v, bool keep) {
    if (v->remote) {
      if (keep) {
        op(bcDup);
        grow(1);
      }
      encPopIntoTempSlot(out, vectorTempOf(Compilation::vectorScope(v)), v->index);
      grow(-1);
      return;
    }
    encPopIntoTemp(out, v->index); // a written variable is never a copied one
    grow(-1);
    if (keep) loadVar(v);
  }

  Literal bindingLiteral(const Node *n) {
    Literal l;
    l.kind = LitKind::Binding;
    l.name = n->name;
    if (n->ref == RefClassVar) l.owner = n->refOwner;
    return l;
  }

  void pushVariable(Node *n) {
    switch (n->ref) {
    case RefSelf:
    case RefSuper: pushSelf(); return;
    case RefThisContext: op(bcPushThisContext); grow(1); return;
    case RefTemp: loadVar(n->var); return;
    case RefInstVar:
      if (!fn->outer) encPushInstVar(out, n->refIndex);
      else encPushTempSlot(out, fn->copiedIndex(Copied::Self, nullptr, nullptr), n->refIndex);
      grow(1);
      return;
    default: encPushLiteralValue(out, literal(bindingLiteral(n), n->line)); grow(1); return;
    }
  }

  void pushLiteral(const Literal &l, int line) {
    switch (l.kind) {
    case LitKind::Nil: op(bcPushNil); break;
    case LitKind::True: op(bcPushTrue); break;
    case LitKind::False: op(bcPushFalse); break;
    case LitKind::SmallInteger: encPushInteger(out, l.smallInt); break;
    case LitKind::Character: encPushCharacter(out, l.code); break;
    default: encPushLiteral(out, literal(l, line)); break;
    }
    grow(1);
  }

  bool nonImmediate(const Node *n) const {
    switch (n->kind) {
    case NodeKind::Literal: return n->lit.kind != LitKind::SmallInteger && n->lit.kind != LitKind::Character;
    case NodeKind::Block:
    case NodeKind::Brace: return true;
    case NodeKind::Variable:
      if (n->ref == RefThisContext) return true;
      if (n->ref == RefSelf || n->ref == RefSuper) return !C.lib.mayBeImmediate(C.src.className, C.src.classSide);
      return false;
    case NodeKind::CascadeReceiver: return cascadeNonImm;
    default: return false;
    }
  }

  // ---- statements and expressions

  void compileReturn(Node *n) {
    Node *v = n->receiver.get();
    if (!fn->outer && v->kind == NodeKind::Variable && v->ref == RefSelf) {
      op(bcReturnSelf);
    } else if (!fn->outer && v->kind == NodeKind::Literal && v->lit.kind == LitKind::Nil) {
      op(bcReturnNil);
    } else if (!fn->outer && v->kind == NodeKind::Literal && v->lit.kind == LitKind::True) {
      op(bcReturnTrue);
    } else if (!fn->outer && v->kind == NodeKind::Literal && v->lit.kind == LitKind::False) {
      op(bcReturnFalse);
    } else {
      compile(v, true);
      if (!reachable) return;
      if (!fn->outer) op(bcReturnTop);
      else encOperand(out, bcNonLocalReturn, static_cast<uint32_t>(fn->depth));
      grow(-1);
    }
    reachable = false;
  }

  void compileStatement(Node *s, bool forValue) {
    if (s->kind == NodeKind::Return) compileReturn(s);
    else compile(s, forValue);
  }

  // The statements of a block compiled in line; the last one's value stays
  // on the stack when forValue (nil for an empty block).
  void compileInlineBody(Node *block, bool forValue) {
    if (!reachable) return;
    // Temporaries of a block inlined in a loop start each iteration as nil,
    // as they would in a block of their own; captured ones that change get
    // a fresh temp vector, so that each iteration's blocks share their own.
    Scope *sc = block->scope;
    if (sc->vectorSize) makeVector(sc);
    if (loopDepth > 0)
      for (size_t i = block->params.size(); i < sc->vars.size(); i++) {
        if (sc->vars[i]->remote) continue;
        op(bcPushNil);
        grow(1);
        storeVar(sc->vars[i], false);
      }
    std::vector<NodePtr> &stmts = block->args;
    if (stmts.empty()) {
      if (forValue) {
        op(bcPushNil);
        grow(1);
      }
      return;
    }
    for (size_t i = 0; i < stmts.size() && reachable; i++)
      compileStatement(stmts[i].get(), forValue && i + 1 == stmts.size());
  }

  void compile(Node *n, bool forValue) {
    if (!reachable) return;
    switch (n->kind) {
    case NodeKind::Literal:
      if (forValue) pushLiteral(n->lit, n->line);
      return;
    case NodeKind::Variable:
      if (forValue) pushVariable(n);
      return;
    case NodeKind::CascadeReceiver: return;
    case NodeKind::Assign: compileAssign(n, forValue); return;
    case NodeKind::Send: compileSend(n, forValue); return;
    case NodeKind::Cascade: compileCascade(n, forValue); return;
    case NodeKind::Block:
      if (forValue) makeBlock(n);
      return;
    case NodeKind::Brace: compileBrace(n, forValue); return;
    case NodeKind::Return: compileReturn(n); return;
    }
  }

  void popIf(bool doPop) {
    if (doPop && reachable) {
      op(bcPop);
      grow(-1);
    }
  }

  void compileAssign(Node *n, bool forValue) {
    switch (n->ref) {
    case RefTemp:
      compile(n->receiver.get(), true);
      if (reachable) storeVar(n->var, forValue);
      return;
    case RefInstVar:
      compile(n->receiver.get(), true);
      if (!reachable) return;
      if (forValue) {
        op(bcDup);
        grow(1);
      }
      if (!fn->outer) encPopIntoInstVar(out, n->refIndex);
      else encPopIntoTempSlot(out, fn->copiedIndex(Copied::Self, nullptr, nullptr), n->refIndex);
      grow(-1);
      return;
    default: {
      // a binding: push it, then the value, and send value: (which answers the value)
      encPushLiteral(out, literal(bindingLiteral(n), n->line));
      grow(1);
      compile(n->receiver.get(), true);
      if (!reachable) return;
      encSendSpecial(out, SendKind::NonImmediate, specialValueColon);
      grow(-1);
      popIf(!forValue);
    }
    }
  }

  void compileBrace(Node *n, bool forValue) {
    size_t count = n->args.size();
    if (count == 0) {
      Literal l;
      l.kind = LitKind::Binding;
      l.name = "Array";
      encPushLiteralValue(out, literal(l, n->line));
      grow(1);
      encSendSpecial(out, SendKind::NonImmediate, specialSelectorIndex("new"));
    } else if (count <= maxBraceOnStack) {
      for (NodePtr &e : n->args) compile(e.get(), true);
      if (!reachable) return;
      encOperand(out, bcConsArray, static_cast<uint32_t>(count - 1));
      grow(1 - static_cast<int>(count));
    } else {
      // a long brace array fills a new Array element by element, so that the
      // elements need not all be on the stack at once
      encOperand(out, bcNewArray, static_cast<uint32_t>(count - 1));
      grow(1);
      for (size_t i = 0; i < count && reachable; i++) {
        op(bcDup);
        grow(1);
        encPushInteger(out, static_cast<int32_t>(i + 1));
        grow(1);
        compile(n->args[i].get(), true);
        if (!reachable) return;
        encSendSpecial(out, SendKind::NonImmediate, specialSelectorIndex("at:put:"));
        grow(-2);
        op(bcPop);
        grow(-1);
      }
    }
    popIf(!forValue);
  }

  void compileCascade(Node *n, bool forValue) {
    Node *r = n->receiver.get();
    bool isSuper = r->kind == NodeKind::Variable && r->ref == RefSuper;
    bool nonImm = nonImmediate(r);
    compile(r, true);
    for (size_t i = 0; i < n->args.size() && reachable; i++) {
      bool last = i + 1 == n->args.size();
      if (!last) {
        op(bcDup);
        grow(1);
      }
      cascadeSuper = isSuper;
      cascadeNonImm = nonImm;
      compile(n->args[i].get(), true);
      popIf(!last || !forValue);
    }
  }

  void compileSend(Node *n, bool forValue) {
    if (n->inlineForm != InlNone) {
      compileInline(n, forValue);
      return;
    }
    Node *r = n->receiver.get();
    bool isSuper = (r->kind == NodeKind::Variable && r->ref == RefSuper) ||
                   (r->kind == NodeKind::CascadeReceiver && cascadeSuper);
    int numArgs = static_cast<int>(n->args.size());
    int special = isSuper ? -1 : specialSelectorIndex(n->selector);
    SendKind kind = nonImmediate(r) ? SendKind::NonImmediate : SendKind::Normal;
    if (!isSuper && special < 0 && numArgs == 0 && !fn->outer && r->kind == NodeKind::Variable &&
        r->ref == RefSelf) {
      int lit = literal(symbolLiteral(n->selector), n->line);
      if (lit <= bcSelfSend0Last - bcSelfSend0) {
        op(static_cast<uint8_t>(bcSelfSend0 + lit));
        grow(1);
        popIf(!forValue);
        return;
      }
    }
    compile(r, true);
    if (special == specialPlus && kind == SendKind::Normal && isSmallIntLiteral(n->args[0].get()) &&
        n->args[0]->lit.smallInt == 1) {
      if (!reachable) return;
      op(bcIncrement);
      popIf(!forValue);
      return;
    }
    for (NodePtr &a : n->args) compile(a.get(), true);
    if (!reachable) return;
    if (isSuper) {
      Literal cls;
      cls.kind = LitKind::ClassObject;
      cls.name = C.src.className;
      cls.meta = C.src.classSide;
      encPushLiteral(out, literal(cls, n->line));
      grow(1);
      encSend(out, SendKind::Super, literal(symbolLiteral(n->selector), n->line), numArgs);
      grow(-numArgs - 1);
    } else if (special >= 0) {
      encSendSpecial(out, kind, special);
      grow(-numArgs);
    } else {
      encSend(out, kind, literal(symbolLiteral(n->selector), n->line), numArgs);
      grow(-numArgs);
    }
    popIf(!forValue);
  }

  // ---- blocks

  void pushCopied(const Copied &c) {
    switch (c.kind) {
    case Copied::Self: pushSelf(); return;
    case Copied::Value: loadVar(c.var); return;
    case Copied::Vector: encPushTemp(out, vectorTempOf(c.owner)); grow(1); return;
    }
  }

  void makeBlock(Node *n) {
    Function *b = C.blockFns.at(n);
    for (const Copied &c : b->copied) pushCopied(c);
    Gen child(C, b);
    child.run();
    Literal l;
    l.kind = LitKind::Block;
    l.block = child.model;
    int lit = literal(l, n->line);
    auto count = static_cast<uint32_t>(b->copied.size());
    if (!b->hasReturn && count == 0) {
      // Nothing to copy and no home to return to: one closure serves every evaluation.
      model->literals[static_cast<size_t>(lit)].clean = true;
      encPushLiteral(out, lit);
      grow(1);
      return;
    }
    if (b->hasReturn && count == 0) encOperand(out, bcPushFullBlock, static_cast<uint32_t>(lit));
    else encLitCount(out, b->hasReturn ? bcPushFullCopyingBlock : bcPushCopyingBlock, static_cast<uint32_t>(lit),
                     count);
    grow(1 - static_cast<int>(count));
  }

  // ---- inlined forms

  // The tested value is on the stack. partA runs when the jump is not taken
  // (the value is false for jumpIfTrue, true otherwise), partB when it is;
  // with forValue and no partB, nil is the taken path's value.
  void branches(bool jumpIfTrue, const std::function<void()> &partA, const std::function<void()> &partB,
                bool forValue) {
    grow(-1);
    Branch a = sub(partA);
    Branch b = partB ? sub(partB) : forValue ? sub([&] { pushLiteral(Literal{}, 0); }) : Branch{};
    checkJump(a.code.size() + b.code.size() + 8);
    int over = a.falls ? jumpSize(static_cast<int>(b.code.size())) : 0;
    int d = static_cast<int>(a.code.size()) + over;
    if (b.code.empty()) d = static_cast<int>(a.code.size());
    if (jumpIfTrue) encJumpTrue(out, d);
    else encJumpFalse(out, d);
    append(a.code);
    if (!b.code.empty()) {
      if (a.falls) encJump(out, static_cast<int>(b.code.size()));
      append(b.code);
    }
    reachable = a.falls || b.falls;
    if (forValue) grow(1);
  }

  std::function<void()> body(Node *block, bool forValue) {
    return [this, block, forValue] { compileInlineBody(block, forValue); };
  }

  // loop head; cond (leaves a Boolean, or nothing with no exit); exit jump; body; jump back.
  // A condition or body that always returns never comes round again: then
  // there is no loop head and no jump back, and no dead code after the return.
  void loop(const std::function<void()> &cond, bool exitIfTrue, const std::function<void()> &bodyCode,
            bool forValue) {
    loopDepth++;
    Branch c = cond ? sub(cond) : Branch{};
    Branch b = c.falls && bodyCode ? sub(bodyCode) : Branch{};
    loopDepth--;
    if (!c.falls) {
      append(c.code);
      reachable = false;
      return;
    }
    if (!b.falls) {
      append(c.code);
      if (cond) {
        checkJump(b.code.size());
        int skip = static_cast<int>(b.code.size());
        if (exitIfTrue) encJumpTrue(out, skip);
        else encJumpFalse(out, skip);
      }
      append(b.code);
      reachable = cond != nullptr;
      if (reachable && forValue) pushLiteral(Literal{}, 0);
      return;
    }
    op(bcLoopHead);
    checkJump(c.code.size() + b.code.size() + 16);
    int back = 2, exit = 0, dist = 0;
    for (;;) {
      exit = cond ? (exitIfTrue ? jumpTrueSize(static_cast<int>(b.code.size()) + back)
                                : jumpFalseSize(static_cast<int>(b.code.size()) + back))
                  : 0;
      dist = -(1 + static_cast<int>(c.code.size()) + exit + static_cast<int>(b.code.size()) + back);
      int need = jumpBackSize(dist);
      if (need == back) break;
      back = need;
    }
    append(c.code);
    if (cond) {
      int skip = static_cast<int>(b.code.size()) + back;
      if (exitIfTrue) encJumpTrue(out, skip);
      else encJumpFalse(out, skip);
    }
    append(b.code);
    encJumpBack(out, dist);
    reachable = cond != nullptr;
    if (reachable && forValue) pushLiteral(Literal{}, 0);
  }

  void compileInline(Node *n, bool forValue) {
    Node *r = n->receiver.get();
    auto arg = [&](size_t i) { return n->args[i].get(); };
    switch (n->inlineForm) {
    case InlIfTrue:
    case InlIfFalse:
      compile(r, true);
      if (reachable) branches(n->inlineForm == InlIfFalse, body(arg(0), forValue), nullptr, forValue);
      return;
    case InlIfTrueIfFalse:
    case InlIfFalseIfTrue:
      compile(r, true);
      if (reachable)
        branches(n->inlineForm == InlIfFalseIfTrue, body(arg(0), forValue), body(arg(1), forValue), forValue);
      return;
    case InlAnd:
    case InlOr: {
      compile(r, true);
      if (!reachable) return;
      bool isOr = n->inlineForm == InlOr;
      if (!forValue) {
        branches(isOr, body(arg(0), false), nullptr, false);
        return;
      }
      Literal k;
      k.kind = isOr ? LitKind::True : LitKind::False;
      branches(isOr, body(arg(0), true), [this, k] { pushLiteral(k, 0); }, true);
      return;
    }
    case InlWhileTrue:
    case InlWhileFalse:
      loop(body(r, true), n->inlineForm == InlWhileFalse, body(arg(0), false), forValue);
      return;
    case InlWhileTrueUnary:
    case InlWhileFalseUnary:
      loop(body(r, true), n->inlineForm == InlWhileFalseUnary, nullptr, forValue);
      return;
    case InlRepeat: loop(nullptr, false, body(r, false), forValue); return;
    case InlToDo:
    case InlToByDo: compileToDo(n, forValue); return;
    case InlTimesRepeat: compileTimesRepeat(n, forValue); return;
    default: compileIfNil(n, forValue); return;
    }
  }

  void compileToDo(Node *n, bool forValue) {
    Node *limit = n->args[0].get();
    Node *block = n->args.back().get();
    int step = n->inlineForm == InlToByDo ? n->args[1]->lit.smallInt : 1;
    Var *index = block->scope->vars[0];
    Var *limitVar = n->hidden.empty() ? nullptr : n->hidden[0];
    compile(n->receiver.get(), true);
    if (reachable) storeVar(index, false);
    if (limitVar) {
      compile(limit, true);
      if (reachable) storeVar(limitVar, false);
    }
    if (!reachable) return;
    auto cond = [=, this] {
      loadVar(index);
      if (limitVar) loadVar(limitVar);
      else pushLiteral(limit->lit, limit->line);
      encSendSpecial(out, SendKind::Normal, step > 0 ? specialLessOrEqual : specialGreaterOrEqual);
      grow(-1);
    };
    auto bodyCode = [=, this] {
      compileInlineBody(block, false);
      if (!reachable) return;
      increment(index, step);
    };
    loop(cond, false, bodyCode, forValue);
  }

  void increment(Var *v, int step) {
    loadVar(v);
    if (step == 1) {
      op(bcIncrement);
    } else {
      Literal s;
      s.kind = LitKind::SmallInteger;
      s.smallInt = step;
      pushLiteral(s, 0);
      encSendSpecial(out, SendKind::Normal, specialPlus);
      grow(-1);
    }
    storeVar(v, false);
  }

  void compileTimesRepeat(Node *n, bool forValue) {
    Node *r = n->receiver.get();
    Var *counter = n->hidden[0];
    Var *limitVar = n->hidden.size() > 1 ? n->hidden[1] : nullptr;
    if (limitVar) {
      compile(r, true);
      if (!reachable) return;
      storeVar(limitVar, false);
    }
    op(bcPushSmallConstant + 1);
    grow(1);
    storeVar(counter, false);
    auto cond = [=, this] {
      loadVar(counter);
      if (limitVar) loadVar(limitVar);
      else pushLiteral(r->lit, r->line);
      encSendSpecial(out, SendKind::Normal, specialLessOrEqual);
      grow(-1);
    };
    auto bodyCode = [=, this] {
      compileInlineBody(n->args[0].get(), false);
      if (reachable) increment(counter, 1);
    };
    loop(cond, false, bodyCode, forValue);
  }

  void testNil() {
    op(bcPushNil);
    grow(1);
    encSendSpecial(out, SendKind::Normal, specialIdentical);
    grow(-1);
  }

  void compileIfNil(Node *n, bool forValue) {
    int form = n->inlineForm;
    Node *notNilBlock = form == InlIfNotNil || form == InlIfNotNilIfNil ? n->args[0].get()
                        : form == InlIfNilIfNotNil                     ? n->args[1].get()
                                                                       : nullptr;
    Node *nilBlock = form == InlIfNil || form == InlIfNilIfNotNil ? n->args[0].get()
                     : form == InlIfNotNilIfNil                   ? n->args[1].get()
                                                                  : nullptr;
    Var *param = notNilBlock && !notNilBlock->params.empty() ? notNilBlock->scope->vars[0] : nullptr;
    compile(n->receiver.get(), true);
    if (!reachable) return;
    if (form == InlIfNil || form == InlIfNotNil) {
      Node *blk = form == InlIfNil ? nilBlock : notNilBlock;
      bool jumpIfTrue = form == InlIfNotNil; // skip the block when the value is nil
      if (forValue) {
        // the value itself is the answer when the block is skipped
        op(bcDup);
        grow(1);
        testNil();
        grow(-1);
        Branch a = sub([&] {
          if (param) storeVar(param, false);
          else {
            op(bcPop);
            grow(-1);
          }
          compileInlineBody(blk, true);
        });
        checkJump(a.code.size());
        if (jumpIfTrue) encJumpTrue(out, static_cast<int>(a.code.size()));
        else encJumpFalse(out, static_cast<int>(a.code.size()));
        append(a.code);
        reachable = true;
        return;
      }
      if (param) storeVar(param, true);
      testNil();
      branches(jumpIfTrue, body(blk, false), nullptr, false);
      return;
    }
    if (param) storeVar(param, true);
    testNil();
    if (form == InlIfNilIfNotNil) branches(false, body(nilBlock, forValue), body(notNilBlock, forValue), forValue);
    else branches(true, body(notNilBlock, forValue), body(nilBlock, forValue), forValue);
  }

  // ---- functions

  void run() {
    const MethodNode &m = C.method;
    bool isMethod = fn->outer == nullptr;
    if (isMethod) {
      if (m.primitive >= 0) {
        grow(1); // the failure code
        if (!m.errorTemp.empty()) storeVar(m.scope->vars[m.params.size()], false);
        else {
          op(bcPop);
          grow(-1);
        }
      }
    } else if (!fn->copied.empty()) {
      op(bcCopyValues);
      op(static_cast<uint8_t>(fn->copied.size()));
      grow(static_cast<int>(fn->copied.size()));
    }
    if (fn->root->vectorSize) makeVector(fn->root);
    if (isMethod) {
      for (size_t i = 0; i < m.body.size() && reachable; i++) compileStatement(m.body[i].get(), false);
      if (reachable) op(bcReturnSelf);
    } else {
      std::vector<NodePtr> &stmts = fn->block->args;
      if (stmts.empty()) op(bcReturnNil);
      for (size_t i = 0; i < stmts.size() && reachable; i++) {
        Node *s = stmts[i].get();
        if (i + 1 < stmts.size() || s->kind == NodeKind::Return) {
          compileStatement(s, false);
          continue;
        }
        if (s->kind == NodeKind::Literal && s->lit.kind == LitKind::Nil) op(bcReturnNil);
        else if (s->kind == NodeKind::Literal && s->lit.kind == LitKind::True) op(bcReturnTrue);
        else if (s->kind == NodeKind::Literal && s->lit.kind == LitKind::False) op(bcReturnFalse);
        else {
          compile(s, true);
          if (reachable) op(bcReturnTop);
        }
        reachable = false;
      }
    }
    finish(isMethod);
  }

  void finish(bool isMethod) {
    const MethodNode &m = C.method;
    MethodHeader h;
    h.numArgs = fn->numArgs;
    h.numTemps = fn->numTemps;
    h.block = !isMethod;
    h.contextAccess = C.contextClass && fn->instVarAccess;
    if (isMethod) {
      h.unwind = m.unwind;
      h.handler = m.handler;
      h.primitive = m.primitive;
      h.primReturnPoint = m.primitive >= 0 && m.primReturnPoint;
    }
    int need = frameFixedWords + std::min(fn->numArgs, 2) + fn->numTemps + maxDepth + 1;
    if (need > maxFrameWords)
      fail(fn->line, "too complex: needs a frame of " + std::to_string(need) + " words (limit " +
                         std::to_string(maxFrameWords) + ")");
    // Unwind and handler methods keep a frame: the engine finds them by their frames.
    bool frameless = h.numTemps == 0 && !h.contextAccess && !h.unwind && !h.handler && h.primitive < 0 &&
                     mhFramelessCandidate(out.data(), out.size(), h.numArgs);
    h.frameSize = frameless ? 0 : std::max(need, mhStandardFrame);
    if (h.numArgs > 255) fail(fn->line, "too many arguments (limit 255)");
    uint8_t head[8];
    int n = mhEncode(h, head);
    MethodModel &mm = *model;
    mm.header = h;
    mm.header.longForm = !mhFitsShortForm(h);
    mm.bytes.assign(head, head + n);
    mm.bytes.insert(mm.bytes.end(), out.begin(), out.end());
    mm.className = C.src.className;
    mm.classSide = C.src.classSide;
    mm.file = C.src.file;
    mm.line = fn->line;
    mm.selector = m.selector;
    if (isMethod) {
      mm.category = C.src.category;
      mm.source = C.src.text;
    }
  }
};

} // namespace

MethodModel compileMethod(const LibraryModel &lib, const MethodSource &src) {
  Compilation c(lib, src);
  c.method = parseMethod(src.text, src.file, src.line);
  Function *m = c.analyse();
  Gen g(c, m);
  g.run();
  return std::move(*g.model);
}

} // namespace stc

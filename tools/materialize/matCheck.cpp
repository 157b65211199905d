// The check before the build: everything in the model that the object
// memory cannot represent, or that the engine could not use, is reported
// here, before a single object is allocated. After a clean check the build
// can only fail for lack of memory.
//
// Layouts: the engine reads kernel classes' instances by position and
// allocates some of them itself with fixed sizes (hybrid contexts of six
// slots, copying blocks of three, Points of two), so the library's classes
// of those names must have exactly the layouts the engine assumes.
#include <cstdio>

#include "matBuild.h"
#include "mman/mmRegistry.h"
#include "registryData.h"
#include "verify.h"

namespace mat {

namespace {

// Walks the library model and gathers every problem it meets instead of stopping at the first.
// Layouts are compared with a rule table; then each method's header and literals are examined,
// descending into arrays and nested blocks. That walk also records whether methods, blocks and
// bindings occur, and the run then demands the kernel classes these need, so the walk has to come
// first. Problems and notes both go to the build's output, where problems mean the library cannot
// be built and notes do not.
constexpr uint32_t kindBits = cfIndexable | cfPointers | cfWeak | cfEphemeron;
constexpr uint32_t bytesKind = cfIndexable;
constexpr uint32_t arrayKind = cfPointers | cfIndexable;
// The largest count the format's field can hold, so as an upper bound it refuses nothing.
constexpr int anyNamed = (int)cfNamedMask;

// A rule holds only for a class the library has; whether the class must exist is decided
// separately.
struct LayoutRule {
  const char *className;
  uint32_t kind;  // the format's kind bits
  int minNamed, maxNamed;
  const char *need;
};

// The kind must match exactly, not merely include the listed bits: an Array that is also weak is
// refused. For Semaphore, two named slots fail the minimum of 3, while four pass.
const LayoutRule layoutRules[] = {
    {"MethodContext", cfPointers, 6, 6, "six named pointer slots"},
    {"BlockContext", cfPointers, 6, 6, "six named pointer slots"},
    {"BlockClosure", cfPointers, 3, 3, "three named pointer slots"},
    {"Point", cfPointers, 2, 2, "two named pointer slots"},
    {"Message", cfPointers, 2, 3, "two or three named pointer slots"},
    {"Semaphore", cfPointers, 3, anyNamed, "at least three named pointer slots"},
    {"Array", arrayKind, 0, 0, "indexed pointer slots only"},
    {"WeakArray", arrayKind | cfWeak, 0, anyNamed, "weak indexed pointer slots"},
    {"Float", bytesKind, 0, 0, "indexed bytes only"},
    {"Double", bytesKind, 0, 0, "indexed bytes only"},
    {"ByteString", bytesKind, 0, 0, "indexed bytes only"},
    {"ByteSymbol", bytesKind, 0, 0, "indexed bytes only"},
    {"TwoByteString", bytesKind, 0, 0, "indexed bytes only"},
    {"TwoByteSymbol", bytesKind, 0, 0, "indexed bytes only"},
    {"ByteArray", bytesKind, 0, 0, "indexed bytes only"},
    {"CByteData", bytesKind, 0, 0, "indexed bytes only"},
    {"LargePositiveInteger", bytesKind, 0, 0, "indexed bytes only"},
    {"LargeNegativeInteger", bytesKind, 0, 0, "indexed bytes only"},
    {"UndefinedObject", cfPointers, 0, 0, "no slots"},
    {"True", cfPointers, 0, 0, "no slots"},
    {"False", cfPointers, 0, 0, "no slots"},
    {kn::classClass, cfPointers, 3, anyNamed, "superclass, method dictionary and format first"},
    {kn::metaclass, cfPointers, 3, anyNamed, "superclass, method dictionary and format first"},
    {kn::compiledMethod, arrayKind, 2, anyNamed, "bytes and class first, literals indexed"},
    {kn::compiledBlock, arrayKind, 2, anyNamed, "bytes and home method first, literals indexed"},
    {kn::methodDictionary, arrayKind, 0, anyNamed, "pairs in indexed pointer slots"},
    {kn::variableBinding, cfPointers, 2, anyNamed, "key and value"},
    {kn::processorScheduler, cfPointers, 2, anyNamed, "run lists and active process first"},
    {kn::linkedList, cfPointers, 2, anyNamed, "first and last link first"},
    {kn::process, cfPointers, 4, anyNamed, "link, context, priority and list first"},
};

// The longest result, 0xffffffff, takes ten characters and a terminator, well within the buffer.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// The three flags start false and are only ever set, so one use anywhere in the library is enough
// to require the matching class.
struct Checker {
  Build &b;
  const stc::LibraryModel &lib;
  bool usesBlocks = false;
  bool usesBindings = false;
  bool hasMethods = false;

  // Drops exact repeats, so a method that names the same undefined global in two literals reports
  // it once.
  void problem(const std::string &p) {
    for (const std::string &q : b.out.problems)
      if (q == p) return;
    b.out.problems.push_back(p);
  }

  void layouts() {
    for (const stc::ClassModel &c : lib.classes)
      for (bool side : {false, true}) {
        // Checked for instance and class side alike, because a larger count would not fit the
        // format's named-slot field.
        size_t n = lib.allInstVars(c.name, side).size();
        if (n > cfNamedMask)
          problem("class " + c.name + (side ? " class" : "") + " has " + std::to_string(n) +
                  " instance variables; a class format holds at most " + std::to_string(cfNamedMask));
      }
    for (const LayoutRule &r : layoutRules) {
      if (!lib.find(r.className)) continue;
      uint32_t f = lib.format(r.className, false);
      int named = (int)namedSlotsOfFormat(f);
      // A Point with three variables has named = 3, above its maximum of 2, and is reported with
      // its format in hex.
      if ((f & kindBits) != r.kind || named < r.minNamed || named > r.maxNamed)
        problem(std::string("class ") + r.className + " must have " + r.need + ", but its format is " + hex(f));
    }
    const stc::ClassModel *binding = lib.find(kn::variableBinding);
    // The slot count alone is not enough here: these variables are found by name, and a missing
    // one would be skipped silently when bindings are filled.
    if (binding && (ivarIndex(lib, kn::variableBinding, false, "key") < 0 ||
                    ivarIndex(lib, kn::variableBinding, false, "value") < 0))
      problem(std::string("class ") + kn::variableBinding + " has no 'key' and 'value' variables");
    if (lib.find(kn::systemDictionary) && ivarIndex(lib, kn::systemDictionary, false, "bindings") < 0)
      problem(std::string("class ") + kn::systemDictionary + " has no 'bindings' variable");
  }

  void required(const char *name, const std::string &why) {
    if (!lib.find(name)) problem(std::string("the library has no class ") + name + " (" + why + ")");
  }

  // Stops at the first bad character, so a text yields at most one problem. Code 0xffff passes,
  // 0x10000 does not.
  void text(const std::u32string &t, const std::string &where) {
    for (char32_t c : t)
      if (c > 0xffff) {
        problem(where + ": a string or symbol with character code " + hex((uint32_t)c) +
                " cannot be represented (two-byte strings hold codes up to 0xffff)");
        return;
      }
  }

  void literal(const stc::Literal &l, const std::string &where) {
    switch (l.kind) {
    case stc::LitKind::String:
    case stc::LitKind::Symbol: text(l.text, where); break;
    case stc::LitKind::Character:
      // The limit is the largest 30-bit value.
      if (l.code > 0x3fffffff) problem(where + ": character code " + hex(l.code) + " does not fit an immediate");
      break;
    case stc::LitKind::LargeInteger:
      if (l.bytes.empty()) problem(where + ": a large integer literal without bytes");
      break;
    case stc::LitKind::Array:
      for (const stc::Literal &e : l.elements) literal(e, where);
      break;
    case stc::LitKind::Binding:
      // Set before the name is looked up, so even a bad reference makes the binding class
      // required.
      usesBindings = true;
      // An empty owner marks a global; otherwise the name is a class variable of that owner.
      if (l.owner.empty()) {
        if (!lib.isGlobal(l.name)) problem(where + ": refers to the undefined global " + l.name);
      } else {
        const stc::ClassModel *owner = lib.find(l.owner);
        // The lookup must answer the named owner itself. If it finds the variable in another
        // class, the literal is refused.
        if (!owner || lib.classVarOwner(l.owner, l.name) != owner)
          problem(where + ": refers to class variable " + l.name + " of " + l.owner + ", which does not define it");
      }
      break;
    case stc::LitKind::ClassObject:
      if (!lib.find(l.name)) problem(where + ": refers to the undefined class " + l.name);
      break;
    case stc::LitKind::Block:
      usesBlocks = true;
      if (!l.block) problem(where + ": a block literal without its compiled block");
      else code(*l.block, where + " [] ");
      break;
    default: break;
    }
  }

  // A bad header does not end the check; the literals are still examined, so their problems show
  // up in the same run.
  void code(const stc::MethodModel &m, const std::string &where) {
    MethodHeader h;
    if (m.bytes.empty() || !mhDecode(m.bytes.data(), m.bytes.size(), h))
      problem(where + ": the bytecodes do not begin with a method header");
    for (const stc::Literal &l : m.literals) literal(l, where);
  }

  void methods() {
    for (const stc::ClassModel &c : lib.classes)
      for (bool side : {false, true})
        for (const stc::MethodModel &m : side ? c.classMethods : c.methods) {
          hasMethods = true;
          std::string where = methodKey(c.name, side, m.selector);
          // The selector becomes a symbol too, so its characters face the same limit as literal
          // text.
          text(symbolKey(m.selector), where);
          code(m, where);
          // The option turns off only the bytecode verifier; the header and literal checks above
          // run regardless.
          if (b.options.verifyMethods)
            for (const std::string &p : stc::verifyMethod(m, &lib)) problem(where + ": " + p);
        }
  }

  void run() {
    // A filled special selectors slot shows that a library was built here before. Nothing else is
    // checked then, since a second build into the same memory is refused outright.
    if (sysOop(specialSelectorsX) != nilOop()) {
      problem("the object memory already holds a materialised library");
      return;
    }
    if (b.options.priorities < 1 || b.options.priorities > 4096)
      problem("the scheduler needs 1 to 4096 priorities, not " + std::to_string(b.options.priorities));
    required(kn::object, "the root of every class");
    required(kn::classClass, "the layout of classes");
    required(kn::metaclass, "the class of metaclasses");
    // A missing root class was already reported above, so only a superclass on an existing one is
    // tested here.
    if (const stc::ClassModel *o = lib.find(kn::object); o && !o->superclass.empty())
      problem(std::string("class ") + kn::object + " must be the root of the library");
    layouts();
    methods();
    // These requirements depend on what methods() recorded and would be skipped if asked any
    // earlier.
    if (hasMethods) {
      required(kn::compiledMethod, "the class of compiled methods");
      required(kn::methodDictionary, "the class of method dictionaries");
    }
    if (usesBlocks) required(kn::compiledBlock, "the class of compiled blocks");
    // Globals and class variables are held in bindings even when no method refers to them, so
    // declaring one is reason enough.
    if (usesBindings || !lib.globals.empty()) required(kn::variableBinding, "the class of variable bindings");
    for (const stc::ClassModel &c : lib.classes)
      if (!c.classVars.empty()) required(kn::variableBinding, "the class of variable bindings");
    if (lib.isGlobal(kn::smalltalkGlobal)) required(kn::systemDictionary, "the class of the Smalltalk global");
    // Either the global or the scheduler class alone brings in both requirements: a library with
    // the scheduler class but no list class is refused.
    if (lib.isGlobal(kn::processorGlobal) || lib.find(kn::processorScheduler)) {
      required(kn::processorScheduler, "the class of the Processor global");
      required(kn::linkedList, "the class of the scheduler's run lists");
    }
    // Only a note, because the build can go on with the class the boot memory already registered.
    for (int i = 0; i < stc::registryClassCount; i++)
      if (!lib.find(stc::registryClasses[i].name))
        b.out.notes.push_back(std::string("registry class ") + stc::registryClasses[i].name +
                              " is not in the library; its boot stand-in stays");
  }
};

}  // namespace

void checkLibrary(Build &b) { Checker{b, b.lib}.run(); }

}  // namespace mat

// The kernel class library (image/kernel): it compiles without error, its
// classes lay out the slots the engine reads, the registry's classes and
// selectors exist, and a few characteristic methods disassemble as expected.
#include <gtest/gtest.h>

#include <algorithm>

#include "disasm.h"
#include "engineConstants.h"
#include "library.h"
#include "registryData.h"
#include "testSupport.h"
#include "verify.h"

namespace stc {
namespace {

// Compiles the Smalltalk sources under image/kernel and checks the resulting library model against
// what the engine's tables and bytecode rules demand. The build runs once, on the first call, and
// stays in a function-local static, so the tests share one read-only model and can run in any
// order. Some tests walk the whole model for order, verification and registry coverage. Others
// look up single classes or methods and compare slots, format words, header flags or exact bytes.
// A deliberate change to the bytecode or to a checked method therefore means updating the expected
// text here too.
const LibraryBuild &kernel() {
  static LibraryBuild b = buildLibraryFromFiles({std::string(QUELMAR_SOURCE_DIR) + "/image/kernel"});
  return b;
}

// Looks only in the named class, on the side chosen by meta, and never climbs to a superclass. A
// missing class or selector gives nullptr, so callers assert on the result before using it. The
// pointer refers into the shared build and stays valid for the whole run.
const MethodModel *findMethod(const std::string &cls, bool meta, const std::string &selector) {
  const ClassModel *c = kernel().lib.find(cls);
  if (!c) return nullptr;
  // Both lists have the same type, so the conditional yields a reference to one of them and not a
  // copy. The address returned from the loop would dangle if a temporary copy were walked instead.
  for (const MethodModel &m : meta ? c->classMethods : c->methods)
    if (m.selector == selector) return &m;
  return nullptr;
}

TEST(Kernel, CompilesWithoutError) {
  // ADD_FAILURE does not stop the test, so one run lists every diagnostic instead of just the
  // first.
  for (const Diagnostic &d : kernel().errors) ADD_FAILURE() << formatDiagnostic(d);
  // These are lower bounds, which let the library grow without edits here but catch a build that
  // silently drops much of it.
  EXPECT_GE(kernel().lib.classes.size(), 50u);
  size_t methods = 0;
  for (const ClassModel &c : kernel().lib.classes) methods += c.methods.size() + c.classMethods.size();
  EXPECT_GE(methods, 400u);
}

TEST(Kernel, EveryMethodPassesTheVerifier) {
  const LibraryModel &lib = kernel().lib;
  for (const ClassModel &c : lib.classes)
    for (const auto *list : {&c.methods, &c.classMethods})
      for (const MethodModel &m : *list)
        for (const std::string &p : verifyMethod(m, &lib)) ADD_FAILURE() << p << "\n" << disassemble(m);
}

TEST(Kernel, ClassesComeAfterTheirSuperclasses) {
  const LibraryModel &lib = kernel().lib;
  // The position in lib.classes is the order under test: a superclass must have a strictly smaller
  // index, so that going through the list front to back meets it first. Object alone may have an
  // empty superclass.
  for (size_t i = 0; i < lib.classes.size(); i++) {
    const ClassModel &c = lib.classes[i];
    if (c.superclass.empty()) {
      EXPECT_EQ(c.name, "Object");
      continue;
    }
    // The assertion ends the test on an unknown superclass, before the name is used as a key in
    // index.at below.
    ASSERT_NE(lib.find(c.superclass), nullptr) << c.name;
    EXPECT_LT(lib.index.at(c.superclass), i) << c.name;
  }
}

TEST(Kernel, EveryRegistryClassAndSelectorIsThere) {
  const LibraryModel &lib = kernel().lib;
  for (int i = 0; i < registryClassCount; i++) EXPECT_NE(lib.find(registryClasses[i].name), nullptr) << registryClasses[i].name;
  // each selector the engine sends is implemented by some kernel class
  for (int i = 0; i < registrySelectorCount; i++) {
    std::string sel = registrySelectors[i].name;
    // Only instance-side methods count. A selector implemented solely on the class side would be
    // reported as not found.
    bool found = false;
    for (const ClassModel &c : lib.classes)
      for (const MethodModel &m : c.methods) found = found || m.selector == sel;
    EXPECT_TRUE(found) << sel;
  }
  EXPECT_TRUE(lib.isGlobal("Processor"));
}

TEST(Kernel, SpecialSelectorsSitWhereTheEngineLooksForThem) {
  // The special constants are positions in the table, so reordering either one without the other
  // breaks these pairs. EXPECT_STREQ compares the characters, not the pointers.
  EXPECT_STREQ(specialSelectors[specialPlus].selector, "+");
  EXPECT_STREQ(specialSelectors[specialMinus].selector, "-");
  EXPECT_STREQ(specialSelectors[specialLess].selector, "<");
  EXPECT_STREQ(specialSelectors[specialGreater].selector, ">");
  EXPECT_STREQ(specialSelectors[specialLessOrEqual].selector, "<=");
  EXPECT_STREQ(specialSelectors[specialGreaterOrEqual].selector, ">=");
  EXPECT_STREQ(specialSelectors[specialEqual].selector, "=");
  EXPECT_STREQ(specialSelectors[specialNotEqual].selector, "~=");
  EXPECT_STREQ(specialSelectors[specialNotIdentical].selector, "~~");
  EXPECT_STREQ(specialSelectors[specialIdentical].selector, "==");
  EXPECT_STREQ(specialSelectors[specialValueColon].selector, "value:");
  EXPECT_STREQ(specialSelectors[specialValue].selector, "value");
  for (int i = 0; i < specialSelectorCount; i++) {
    const SpecialSelector &s = specialSelectors[i];
    std::string sel = s.selector;
    int colons = static_cast<int>(std::count(sel.begin(), sel.end(), ':'));
    // The argument count follows from the spelling: a keyword selector takes one per colon, a name
    // starting with a letter takes none, and an operator takes one. So "value:" gives 1, "value"
    // gives 0 and "~=" gives 1. The cast is needed because isalpha is undefined for negative char
    // values.
    int expected = colons ? colons : std::isalpha(static_cast<unsigned char>(sel[0])) ? 0 : 1;
    EXPECT_EQ(s.numArgs, expected) << sel;
    // The lookup must lead back to the same position. With a selector entered twice, one of the
    // two entries would get the other's index and fail.
    EXPECT_EQ(specialSelectorIndex(sel), i) << "selectors appear once";
  }
}

// Slot names expected at the start of an instance, in order from slot 0. Further slots may follow
// them.
struct Layout {
  const char *className;
  std::vector<std::string> firstSlots;
};

TEST(Kernel, InstanceLayoutsMatchWhatTheEngineReads) {
  const Layout layouts[] = {
      {"Class", {"superclass", "methodDict", "format"}},
      {"Metaclass", {"superclass", "methodDict", "format"}},
      {"CompiledMethod", {"bytes", "owner"}},
      {"CompiledBlock", {"bytes", "owner"}},
      {"BlockClosure", {"method", "outerContext", "copiedValues"}},
      {"MethodContext", {"method", "pc", "sender", "receiver", "stackp", "stack"}},
      {"BlockContext", {"method", "pc", "sender", "receiver", "stackp", "stack"}},
      {"Message", {"selector", "args", "lookupClass"}},
      {"Process", {"nextLink", "suspendedContext", "priority", "myList"}},
      {"Semaphore", {"firstLink", "lastLink", "excessSignals"}},
      {"LinkedList", {"firstLink", "lastLink"}},
      {"ProcessorScheduler", {"runLists", "activeProcess"}},
      {"Point", {"x", "y"}},
      {"ReadStream", {"collection", "position", "readLimit", "writeLimit"}},
      {"VariableBinding", {"key", "value"}},
  };
  const LibraryModel &lib = kernel().lib;
  for (const Layout &l : layouts) {
    std::vector<std::string> all = lib.allInstVars(l.className, false);
    // Must come before the comparison, since taking the first n names of a shorter vector would
    // run past its end.
    ASSERT_GE(all.size(), l.firstSlots.size()) << l.className;
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(l.firstSlots.size())), l.firstSlots)
        << l.className;
  }
  // exact sizes where the engine fixes them
  EXPECT_EQ(lib.allInstVars("BlockClosure", false).size(), 3u);
  // The same six slots appear as the number in MethodContext's format below, so the two
  // expectations change together.
  EXPECT_EQ(lib.allInstVars("MethodContext", false).size(), 6u);
  EXPECT_EQ(lib.allInstVars("Message", false).size(), 3u);
  // the class side of any class starts with Class's slots
  std::vector<std::string> meta = lib.allInstVars("Object", true);
  EXPECT_EQ(std::vector<std::string>(meta.begin(), meta.begin() + 3),
            (std::vector<std::string>{"superclass", "methodDict", "format"}));
}

TEST(Kernel, ClassFormatsMatchTheInstanceKinds) {
  const LibraryModel &lib = kernel().lib;
  // A format joins the number of named slots with flag bits: MethodContext has six slots, hence 6
  // with cfPointers. The byte and number classes here are indexable without cfPointers, unlike
  // Array.
  EXPECT_EQ(lib.format("Array", false), cfPointers | cfIndexable);
  EXPECT_EQ(lib.format("ByteArray", false), cfIndexable);
  EXPECT_EQ(lib.format("ByteString", false), cfIndexable);
  EXPECT_EQ(lib.format("ByteSymbol", false), cfIndexable);
  EXPECT_EQ(lib.format("TwoByteString", false), cfIndexable);
  EXPECT_EQ(lib.format("LargePositiveInteger", false), cfIndexable);
  EXPECT_EQ(lib.format("Float", false), cfIndexable);
  EXPECT_EQ(lib.format("Double", false), cfIndexable);
  EXPECT_EQ(lib.format("WeakArray", false), cfPointers | cfIndexable | cfWeak);
  EXPECT_EQ(lib.format("CompiledMethod", false), 2u | cfPointers | cfIndexable);
  EXPECT_EQ(lib.format("MethodDictionary", false), 1u | cfPointers | cfIndexable);
  EXPECT_EQ(lib.format("MethodContext", false), 6u | cfPointers);
  EXPECT_EQ(lib.format("Ephemeron", false), 2u | cfPointers | cfEphemeron);
  EXPECT_EQ(lib.format("Semaphore", false), 3u | cfPointers);
}

TEST(Kernel, CharacteristicMethodsDisassembleAsExpected) {
  const MethodModel *m = findMethod("VariableBinding", false, "value:");
  ASSERT_NE(m, nullptr);
  // The dup leaves a second copy of the argument on the stack. The pop into slot 1, which is value
  // in the layout above, uses up one copy and returnTop answers the other.
  EXPECT_EQ(disassemble(*m),
            "VariableBinding>>value:\n"
            "  header 14: short, 1 args, 0 temps, frame 12\n"
            "     1  10             pushTemp 0\n"
            "     2  68             dup\n"
            "     3  59             popIntoInstVar 1\n"
            "     4  65             returnTop\n");

  m = findMethod("SmallInteger", false, "+");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->header.primitive, 1);
  EXPECT_FALSE(m->header.primReturnPoint); // a leaf primitive
  EXPECT_EQ(hex(m->bytes), "14 fe 00 01 66 44 10 80 65");

  m = findMethod("Semaphore", false, "wait");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->header.primReturnPoint); // the process primitives commit
  EXPECT_EQ(m->header.primitive, 86);

  m = findMethod("BlockClosure", false, "ensure:");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->header.unwind);
  // Only the first four bytes are compared, so the rest of the method can change without breaking
  // this check.
  EXPECT_EQ(hex(std::vector<uint8_t>(m->bytes.begin(), m->bytes.begin() + 4)), "88 01 02 0c");

  m = findMethod("BlockClosure", false, "on:do:");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->header.handler);

  // context classes read their instance variables through the engine
  m = findMethod("Context", false, "sender");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->header.contextAccess);
  EXPECT_EQ(hex(m->bytes), "90 00 00 0c 02 65");

  // a non-local return from a block nested in an inlined loop
  m = findMethod("Object", false, "isKindOf:");
  ASSERT_NE(m, nullptr);
  std::string text = disassemble(*m);
  // These searches ask only that each instruction occurs somewhere, not where or how often, so the
  // surrounding code is free to change.
  EXPECT_NE(text.find("loopHead"), std::string::npos);
  EXPECT_NE(text.find("returnTrue"), std::string::npos);
  EXPECT_NE(text.find("jumpBack"), std::string::npos);

  // interning copies the string and reads the class variable through its binding
  m = findMethod("Symbol", true, "intern:");
  ASSERT_NE(m, nullptr);
  text = disassemble(*m);
  EXPECT_NE(text.find("pushLitValue 0  ; {Symbol.SymbolTable}"), std::string::npos);
  EXPECT_NE(text.find("nonImm sendSpecial 24 #value:"), std::string::npos);
}

} // namespace
} // namespace stc

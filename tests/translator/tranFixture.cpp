// The fixture: a boot memory with a code zone, the real lookup and the real
// evaluation primitives.
#include "tranFixture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ext/exPrimUtil.h"
#include "mman/mmAllocStress.h"
#include "mman/mmKernel.h"
#include "mman/mmRt.h"
#include "tran/primCall.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "nativeRunner.h"
#include "plat/platform.h"
#include "stack/frameHooks.h"
#include "stack/glue.h"
#include "stack/send.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/nmZone.h"
#include "tran/pcMap.h"
#include "tran/primTable.h"
#include "tran/translator.h"

namespace trantest {

// Gives translator tests a fresh engine for each test: it boots an object memory, compiles
// Smalltalk source into it, runs methods as native code and turns results into text. SetUp must
// come first, then load or loadOnKernel, which fill lib; cls, symbol, method, instance and run all
// look things up there. The three counters here are written by two C primitives that stand behind
// mustBeBoolean and cannotReturn: in the small prelude, and tests read them after a run.
int cantReturnCount;
Oop cantReturnValue;
int mustBeBooleanSends;

const char *const testPrelude =
    "nil subclass: #Object instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #Behavior instanceVariableNames: 'superclass methodDict format' classVariableNames: '' package: 'T'!\n"
    "Behavior subclass: #ClassDescription instanceVariableNames: 'instanceVariables organization' classVariableNames: '' package: 'T'!\n"
    "ClassDescription subclass: #Class instanceVariableNames: 'name classPool subclasses package' classVariableNames: '' package: 'T'!\n"
    "ClassDescription subclass: #Metaclass instanceVariableNames: 'thisClass' classVariableNames: '' package: 'T'!\n"
    "Object variableSubclass: #MethodDictionary instanceVariableNames: 'tally' classVariableNames: '' package: 'T'!\n"
    "Object variableSubclass: #CompiledCode instanceVariableNames: 'bytes owner' classVariableNames: '' package: 'T'!\n"
    "CompiledCode variableSubclass: #CompiledMethod instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "CompiledCode variableSubclass: #CompiledBlock instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #VariableBinding instanceVariableNames: 'key value' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #BlockClosure instanceVariableNames: 'method outerContext copiedValues' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #SmallInteger instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object variableSubclass: #Array instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "!VariableBinding methodsFor: 'x'!\nvalue\n\t^value\n! !\n"
    "!BlockClosure methodsFor: 'x'!\n"
    "value\n\t<primitive: 501 error: ec>\n\t^#badValue\n!\n"
    "value: a\n\t<primitive: 502 error: ec>\n\t^#badValue\n!\n"
    "value: a value: b\n\t<primitive: 503 error: ec>\n\t^#badValue\n! !\n"
    "!Object methodsFor: 'x'!\nmustBeBoolean\n\t<primitive: 9100>\n\t^true\n!\n"
    "cannotReturn: v\n\t<primitive: 9101>\n\t^v\n! !\n";

namespace {

// The prelude's mustBeBoolean and cannotReturn: call these, so that tests
// see what the engine sent.
Oop primCountMustBeBoolean(Oop) {
  mustBeBooleanSends++;
  return trueOop();
}
Oop primRecordCannotReturn(Oop, Oop value) {
  // Counts every call but keeps the latest value alone.
  cantReturnCount++;
  cantReturnValue = value;
  return value;
}

}  // namespace

uint32_t nmethodFor(Oop method, Oop selector) {
  // Slot 1 of a compiled method is its owner, the class where the lookup starts.
  Oop owner = slotsOf(hdr(method))[1];
  uint32_t nm = lookupForSend(owner, selector);
  // A result up to maxLookupCode is a code and not an address, so it is tested before nmAt reads
  // through it. The second test catches a selector under which the owner finds a different method.
  if (nm <= maxLookupCode || nmAt(nm)->method != method) {
    ADD_FAILURE() << "no n-method for the method under its selector: " << nm;
    // A caller would go on to use the address, so the process stops here instead of returning a
    // bad one.
    abort();
  }
  return nm;
}

constexpr uint32_t testStackPages = 32;

void TranslatorTest::SetUp() {
  SpaceSizes sizes;
  sizes.code = codeWords();
  sizes.oldRegion = oldRegionWords();
  sizes.perm = permWords();
  ASSERT_TRUE(bootObjectMemory(sizes));
  // The extra page makes room for rounding the start up to a page boundary, with testStackPages
  // whole pages left after it.
  stackMemory.reset(new uint8_t[(testStackPages + 1) * stackPageBytes]);
  initStacks((void *)(((uintptr_t)stackMemory.get() + stackPageBytes - 1) & ~(uintptr_t)(stackPageBytes - 1)),
             testStackPages);
  // Start-up makes the carved code zone executable; the boot memory does not.
  pdSetMemExecPerm((void *)(uintptr_t)carvedCodeZone(), codeWords() * 4);
  initNMethods(carvedCodeZone(), codeWords() * 4);
  // The last argument is the number of arguments without the receiver: 0 for a function that takes
  // the receiver alone, 1 for the one that also takes a value.
  addCPrimitive(testMustBeBooleanPrimitive, (void *)primCountMustBeBoolean, 0);
  addCPrimitive(testCannotReturnPrimitive, (void *)primRecordCannotReturn, 1);
  anyAck = anyReq;
  stackAtHead(stackAlloc(0));
  // These are globals and outlive a test, so they start again from zero here.
  cantReturnCount = 0;
  cantReturnValue = 0;
  mustBeBooleanSends = 0;
}

// The n-methods are released before the boot memory, because their code zone was carved from it. A
// test may call this and SetUp again in its middle to restart with other settings; oops and lib
// from before are then stale and the library has to be loaded anew.
void TranslatorTest::TearDown() {
  stopAllocStress();
  currentStack = nullptr;
  releaseNMethods();
  releaseBootMemory();
}

void TranslatorTest::load(const std::string &source) {
  materialize(stc::buildLibrary({{"prelude.st", testPrelude}, {"test.st", source}}));
}

// Uses the kernel sources in place of testPrelude, so the counting versions of mustBeBoolean and
// cannotReturn: are not loaded. The test's source goes last, after the classes it builds on.
void TranslatorTest::loadOnKernel(const std::string &source) {
  std::vector<stc::SourceText> sources;
  for (const std::string &f : stc::sourceFilesIn(std::string(QUELMAR_SOURCE_DIR) + "/image/kernel")) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    sources.push_back({f, text.str()});
  }
  sources.push_back({"test.st", source});
  materialize(stc::buildLibrary(sources));
}

void TranslatorTest::materialize(const stc::LibraryBuild &b) {
  std::string errors;
  for (const stc::Diagnostic &d : b.errors) errors += stc::formatDiagnostic(d) + "\n";
  // Joins the diagnostics first so that a failure shows them all. The assertion leaves this
  // function alone, not the test, and lib then keeps its earlier content.
  ASSERT_EQ(errors, "");
  lib = mat::materializeLibrary(b.lib);
  for (const std::string &p : lib.problems) ADD_FAILURE() << p;
}

// These use at, which throws for an unknown name instead of adding an empty entry. The key of a
// method has the form "T>>setA:".
Oop TranslatorTest::cls(const std::string &name) { return lib.classes.at(name); }
Oop TranslatorTest::symbol(const std::string &text) { return lib.symbols.at(mat::symbolKey(text)); }
Oop TranslatorTest::method(const std::string &key) { return lib.methods.at(key); }

Oop TranslatorTest::instance(const std::string &className) {
  Oop c = cls(className);
  // Room for the named variables and no indexed slots, all set to nil: a class with five variables
  // gets 20 bytes.
  uint32_t named = namedSlotsOfFormat(classFormat(c));
  ObjectHeader *h = allocInOldSpace(c, named, 4 * named, flagsPointers, nilOop(), 1);
  return oopOf(h);
}

Oop TranslatorTest::run(const std::string &className, const std::string &selector, Oop receiver,
                        const std::vector<Oop> &args) {
  // Under QUELMAR_ALLOC_STRESS the mode starts with the first Smalltalk the
  // test runs (the library and the objects the test made in C are in place)
  // and lasts until the test ends: every allocation from then on is
  // followed by a scavenge at the next safe point, the heap verified.
  // Starting it moves eden's limit, which discards translated code: it
  // comes before the lookup.
  static const char *const stress = getenv("QUELMAR_ALLOC_STRESS");
  // The check of allocStress lets later runs of the same test pass by, while the environment is
  // read once per process.
  if (stress && *stress && !allocStress && !startAllocStress(stress))
    ADD_FAILURE() << "QUELMAR_ALLOC_STRESS must be a number of allocations";
  // The lookup starts at the named class, not at the class of the receiver; the two have to fit
  // together.
  uint32_t nm = lookupForSend(cls(className), symbol(selector));
  if (nm <= maxLookupCode) {
    ADD_FAILURE() << className << ">>" << selector << " not found: " << nm;
    return 0;
  }
  Oop result = runNative(nm + nMethodGlueEntry, receiver, args);
  EXPECT_EQ(runnerSpBefore, runnerSpAfter) << className << ">>" << selector << " left the stack unbalanced";
  return result;
}

std::string describeValue(Oop o, const std::function<std::string(Oop)> &other, int depth) {
  if (isSmallInteger(o)) return std::to_string(smallIntegerValue(o));
  if (o == nilOop()) return "nil";
  if (o == trueOop()) return "true";
  if (o == falseOop()) return "false";
  // Must precede classOf, since an oop that is not a heap object has no header to read.
  if (!isHeapOop(o)) return "?";
  Oop c = classOf(o);
  if (c == sysOop(largePositiveIntegerClassX) || c == sysOop(largeNegativeIntegerClassX)) {
    std::string hex;
    char b[4];
    // The bytes are stored lowest first, so they are printed from the last one down: 00 00 00 40
    // becomes 0x40000000. The sign is in the class, not in the bytes.
    for (uint32_t i = byteSize(hdr(o)); i-- > 0;) {
      snprintf(b, sizeof b, "%02x", bytesOf(hdr(o))[i]);
      hex += b;
    }
    return (c == sysOop(largeNegativeIntegerClassX) ? "-0x" : "0x") + hex;
  }
  // Arrays are written out for two levels, and a third goes to other. This also ends the recursion
  // for an array that contains itself.
  if (c == sysOop(arrayClassX) && depth < 2) {
    std::string s = "{";
    for (uint32_t i = 0; i < slotCount(hdr(o)); i++) s += (i ? " " : "") + describeValue(slotsOf(hdr(o))[i], other, depth + 1);
    return s + "}";
  }
  return other(o);
}

}  // namespace trantest

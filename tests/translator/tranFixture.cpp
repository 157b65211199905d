// Stand-ins for method lookup and block evaluation, and the fixture.
#include "tranFixture.h"

#include <cstring>

#include "mman/mmKernel.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "nativeRunner.h"
#include "plat/platform.h"
#include "stack/frameHooks.h"
#include "stack/glue.h"
#include "stack/sendHooks.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/nmZone.h"
#include "tran/pcMap.h"
#include "tran/primTable.h"
#include "tran/translator.h"

namespace trantest {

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
    "!Object methodsFor: 'x'!\nmustBeBoolean\n\t^true\n!\ncannotReturn: v\n\t^v\n! !\n";

namespace {

Oop lookupIn(Oop cls, Oop selector) {
  for (Oop c = cls; c != nilOop(); c = slotsOf(hdr(c))[classSuperclassSlot]) {
    Oop dict = slotsOf(hdr(c))[1];
    if (dict == nilOop()) continue;
    uint32_t named = namedSlotsOfFormat(classFormat(classOf(dict)));
    uint32_t n = slotCount(hdr(dict));
    for (uint32_t i = named; i + 1 < n; i += 2)
      if (slotsOf(hdr(dict))[i] == selector) return slotsOf(hdr(dict))[i + 1];
  }
  return 0;
}

Oop lookupOrFail(Oop receiver, Oop selector) {
  Oop m = lookupIn(classOf(receiver), selector);
  if (!m) {
    ADD_FAILURE() << "not understood: " << std::string((const char *)bytesOf(hdr(selector)), byteSize(hdr(selector)));
    abort();
  }
  return m;
}

void pushWord(uint32_t value) {
  currentStack->savedSp -= 4;
  stackWord(currentStack->savedSp) = value;
}

// Links the site that returns to r, as lookup will: immediates by tag,
// classes outside new space by their class word.
void linkSite(uint32_t r, Oop receiver, uint32_t nm, uint32_t entryOffset) {
  Oop tag = isImmediate(receiver) ? (receiver & 3) : hdr(receiver)->classWord;
  if (!isImmediate(receiver) && !(tag & 1) && isNewAddress(tag)) return;
  if (r < minNZonePC || r >= minNZoneRTPC) return;
  zoneWord(r - 9) = tag;
  *(int32_t *)(uintptr_t)(r - 4) = (int32_t)(nm + entryOffset - r);
}

void sendWith(Oop receiver, Oop selector, uint32_t entryOffset) {
  uint32_t nm = nmethodFor(lookupOrFail(receiver, selector), selector);
  linkSite(stackWord(currentStack->savedSp), receiver, nm, entryOffset);
  pushWord(nm + nMethodGlueEntry);
}

void unlinkedSend(Oop r, Oop s, uint32_t) { sendWith(r, s, nMethodEntry); }
void unlinkedSendNoCheck(Oop r, Oop s, uint32_t) { sendWith(r, s, nMethodEntryNoCheck); }
void unlinkedSendNonImmediate(Oop r, Oop s, uint32_t) { sendWith(r, s, nMethodEntryNonImmediate); }
void unlinkedSendSuper(Oop, Oop s, Oop methodClass, uint32_t) {
  Oop m = lookupIn(slotsOf(hdr(methodClass))[classSuperclassSlot], s);
  if (!m) abort();
  pushWord(nmethodFor(m, s) + nMethodGlueEntry);
}

// A linked site met another class: relink it to the new receiver's method.
void picAbortSendMiss(Oop receiver) {
  uint32_t missed = stackWord(currentStack->savedSp) - nMethodAbortSendMissReturnOffset;
  uint32_t r = stackWord(currentStack->savedSp + 4);
  Oop selector = nmAt(missed)->selector;
  uint32_t nm = nmethodFor(lookupOrFail(receiver, selector), selector);
  linkSite(r, receiver, nm, nMethodEntry);
  stackWord(currentStack->savedSp) = nm + nMethodGlueEntry;
}

uint32_t methodForSendStandIn(Oop receiver, Oop selector, uint32_t) {
  if (selector == sysOop(mustBeBooleanSelectorX)) mustBeBooleanSends++;
  return nmethodFor(lookupOrFail(receiver, selector), selector);
}

void cantReturnStandIn(Oop value) {
  cantReturnCount++;
  cantReturnValue = value;
}

void dnu(Oop, Oop, Oop) {
  ADD_FAILURE() << "doesNotUnderstand reached";
  abort();
}

// value, value:, value:value: enter the block's n-method in place of the
// primitive's activation: the glue returns into the block with the closure
// in EBX and the arguments still in ESI and EDI.
Oop enterBlock(Oop closure, uint32_t numArgs) {
  Oop block = slotsOf(hdr(closure))[0];
  uint32_t nm = blockVToNMethod(block, numArgs);
  if (!nm) nm = nmethodFor(block, 0);
  pushWord(nm + nMethodBlockEntry);
  return closure;
}
Oop primValue0(Oop c) { return enterBlock(c, 0); }
Oop primValue1(Oop c, Oop) { return enterBlock(c, 1); }
Oop primValue2(Oop c, Oop, Oop) { return enterBlock(c, 2); }

}  // namespace

uint32_t nmethodFor(Oop method, Oop selector) {
  uint32_t nm = selector ? vToNMethod(method, selector) : vToNMethod(method, 0);
  if (nm) return nm;
  for (int attempt = 0; attempt < 3; attempt++) {
    if (attempt == 1) compactNMethods();
    if (attempt == 2) compactAllNMethods();
    nm = addNMethod(method, selector);
    if (nm > 4) return nm;
  }
  ADD_FAILURE() << "translation failed with " << nm;
  abort();
}

void installStandIns(void) {
  sendHooks = SendHooks{};
  sendHooks.unlinkedSend = unlinkedSend;
  sendHooks.unlinkedSendNoCheck = unlinkedSendNoCheck;
  sendHooks.unlinkedSendNonImmediate = unlinkedSendNonImmediate;
  sendHooks.unlinkedSendSuper = unlinkedSendSuper;
  sendHooks.picAbortSendMiss = picAbortSendMiss;
  for (auto &d : sendHooks.dnu) d = dnu;
  sendHooks.cantReturn = cantReturnStandIn;
  sendHooks.methodForSend = methodForSendStandIn;
  addCPrimitive(501, primValue0, 0);
  addCPrimitive(502, primValue1, 1);
  addCPrimitive(503, primValue2, 2);
}

void removeStandIns(void) { sendHooks = SendHooks{}; }

constexpr uint32_t testStackPages = 32;
constexpr uint32_t testCodeWords = 256 * 1024;

void TranslatorTest::SetUp() {
  SpaceSizes sizes;
  sizes.code = testCodeWords;
  ASSERT_TRUE(bootObjectMemory(sizes));
  stackMemory.reset(new uint8_t[(testStackPages + 1) * stackPageBytes]);
  initStacks((void *)(((uintptr_t)stackMemory.get() + stackPageBytes - 1) & ~(uintptr_t)(stackPageBytes - 1)),
             testStackPages);
  // Start-up makes the carved code zone executable; the boot memory does not.
  pdSetMemExecPerm((void *)(uintptr_t)carvedCodeZone(), testCodeWords * 4);
  initNMethods(carvedCodeZone(), testCodeWords * 4);
  installStandIns();
  anyAck = anyReq;
  stackAtHead(stackAlloc(0));
  cantReturnCount = 0;
  cantReturnValue = 0;
  mustBeBooleanSends = 0;
}

void TranslatorTest::TearDown() {
  removeStandIns();
  frameTranslatorHooks = noTranslatorHooks;
  currentStack = nullptr;
  releaseBootMemory();
}

void TranslatorTest::load(const std::string &source) {
  stc::LibraryBuild b = stc::buildLibrary({{"prelude.st", testPrelude}, {"test.st", source}});
  std::string errors;
  for (const stc::Diagnostic &d : b.errors) errors += stc::formatDiagnostic(d) + "\n";
  ASSERT_EQ(errors, "");
  lib = mat::materializeLibrary(b.lib);
  for (const std::string &p : lib.problems) ADD_FAILURE() << p;
}

Oop TranslatorTest::cls(const std::string &name) { return lib.classes.at(name); }
Oop TranslatorTest::symbol(const std::string &text) { return lib.symbols.at(mat::symbolKey(text)); }
Oop TranslatorTest::method(const std::string &key) { return lib.methods.at(key); }

Oop TranslatorTest::instance(const std::string &className) {
  Oop c = cls(className);
  uint32_t named = namedSlotsOfFormat(classFormat(c));
  ObjectHeader *h = allocInOldSpace(c, named, 4 * named, flagsPointers, nilOop(), 1);
  return oopOf(h);
}

Oop TranslatorTest::run(const std::string &className, const std::string &selector, Oop receiver,
                        const std::vector<Oop> &args) {
  uint32_t nm = nmethodFor(method(className + ">>" + selector), symbol(selector));
  Oop result = runNative(nm + nMethodGlueEntry, receiver, args);
  EXPECT_EQ(runnerSpBefore, runnerSpAfter) << className << ">>" << selector << " left the stack unbalanced";
  return result;
}

}  // namespace trantest

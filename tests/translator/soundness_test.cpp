// Faults of the execution engine that send a message to the wrong method,
// answer wrongly or crash: each test builds the situation that exposed one
// and checks the sound outcome, on real methods compiled and translated.
#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "mman/mmRt.h"
#include "stack/contextChain.h"
#include "stack/evalPrims.h"
#include "stack/lookup.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/nmZone.h"
#include "tran/pcMap.h"
#include "tran/primTable.h"
#include "tran/tInternal.h"
#include "tran/translator.h"
#include "tran/txPrims.h"
#include "tran/dis386.h"
#include "nativeRunner.h"
#include "tranFixture.h"

using namespace trantest;

namespace {

const char *const library =
    "Object subclass: #T instanceVariableNames: 'log' classVariableNames: '' package: 'T'!\n"
    "T subclass: #U instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "Object subclass: #W instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "!W methodsFor: 'x'!\nzork\n\t^#zorked\n!\ncallZork\n\t^self zork\n! !\n"
    "!T methodsFor: 'x'!\n"
    "foo\n\t^#tFoo\n!\n"
    "lit\n\t^#(7 8 9)\n!\n"
    "raw\n\t^nil\n!\n"
    "andFalse: x\n\t^{5. (x > 0 and: [false]) ifTrue: [1] ifFalse: [2]}\n!\n"
    "raw2: p with: q\n\t^nil\n!\n"
    "sendsFoo\n\t^self foo\n!\n"
    "pcsOfThisContext\n\t| c n |\n\tc := thisContext.\n\tn := c p524: 1.\n\t^{n. c p525: n. c p524: 0. c p525: 5}\n!\n"
    "young\n\t<primitive: 9300>\n\t^#failed\n!\n"
    "nest\n\t^3 perform: #perform:withArguments: withArguments: {#yourself. self young}\n!\n"
    "unwindHome: aBlock\n\t<unwind>\n\t#(1 2 3) do: [:k | k = 2 ifTrue: [^k * 10]].\n\t^0\n!\n"
    "callUnwindHome\n\tlog := 0.\n\t^(self unwindHome: [log := 5]) + log\n!\n"
    "! !\n"
    "!T methodsFor: 'chains'!\ninc2: x\n\t^(x + 1) + 2\n!\n"
    "incLess: x\n\t^(x + 1) < 10\n!\n"
    "threePlus: x\n\t^3 + x\n!\n"
    "threeMinus: x\n\t^3 - x\n!\n"
    "afterCompare: x\n\t^x < 10 ifTrue: [0] ifFalse: [x + 1]\n!\n"
    "ivarAfterCompare: x\n\t^log < x ifTrue: [0] ifFalse: [log + 1]\n!\n"
    "log: v\n\tlog := v\n!\n"
    "big\n\t^1073741824\n!\n"
    "aFloat\n\t^30.5\n!\n"
    "bump\n\tlog := log + 1.\n\t^log\n!\n"
    "target\n\t^self foo\n!\n"
    "resumeInto: c\n\tc sender: thisContext sender.\n\tthisContext terminateTo: c.\n\t^5\n!\n"
    "probeCannotResume: c\n\tlog := 0.\n\t^[self resumeInto: c] on: Error do: [:e | log]\n!\n"
    "x: a y: b z: c\n\t^a\n!\n"
    "sendsBar\n\t^self bar\n! !\n"
    "!MethodContext methodsFor: 'probe'!\n"
    "sender: aContext\n\tsender := aContext\n!\n"
    "cannotResume\n\t^receiver bump < 3 ifTrue: [nil] ifFalse: [self error: 'stop']\n! !\n"
    "!U methodsFor: 'x'!\nfoo\n\t^#uFoo\n! !\n"
    "!Float methodsFor: 'x'!\nplus: a\n\t<primitive: 41 error: ec>\n\t^ec\n! !\n"
    "!Object methodsFor: 'guarded primitives'!\n"
    "p85\n\t<primitive: 85 error: ec>\n\t^ec\n!\np86\n\t<primitive: 86 error: ec>\n\t^ec\n!\n"
    "p87\n\t<primitive: 87 error: ec>\n\t^ec\n!\np88\n\t<primitive: 88 error: ec>\n\t^ec\n!\n"
    "p311: a\n\t<primitive: 311 error: ec>\n\t^ec\n!\np312\n\t<primitive: 312 error: ec>\n\t^ec\n!\n"
    "p313\n\t<primitive: 313 error: ec>\n\t^ec\n!\n"
    "p524: a\n\t<primitive: 524 error: ec>\n\t^ec\n!\np525: a\n\t<primitive: 525 error: ec>\n\t^ec\n!\n"
    "p527: a\n\t<primitive: 527 error: ec>\n\t^ec\n!\np528: a with: b\n\t<primitive: 528 error: ec>\n\t^ec\n!\n"
    "p806: a with: b\n\t<primitive: 806 error: ec>\n\t^ec\n!\np807: a\n\t<primitive: 807 error: ec>\n\t^ec\n!\n"
    "p808: a\n\t<primitive: 808 error: ec>\n\t^ec\n!\np809: a\n\t<primitive: 809 error: ec>\n\t^ec\n!\n"
    "p323: a\n\t<primitive: 323 error: ec>\n\t^ec\n!\np328: a\n\t<primitive: 328 error: ec>\n\t^ec\n!\n"
    "p329: a\n\t<primitive: 329 error: ec>\n\t^ec\n!\np409: a\n\t<primitive: 409 error: ec>\n\t^ec\n!\n"
    "p1042: a\n\t<primitive: 1042 error: ec>\n\t^ec\n!\np1043: a\n\t<primitive: 1043 error: ec>\n\t^ec\n! !\n";

bool raiseScavenge;
// An empty Array in new space, and, when asked, a scavenge request that
// stays pending until the next request check.
Oop primYoungArray(Oop) {
  ObjectHeader *h = allocInNewSpace(sysOop(arrayClassX), 0, 0, flagsPointers, nilOop());
  if (raiseScavenge) setRequest(reqScavenge);
  return oopOf(h);
}

// A SmallInteger or a large integer of the kernel as decimal text.
std::string describeInt(Oop o) {
  if (isSmallInteger(o)) return std::to_string(smallIntegerValue(o));
  if (!isHeapOop(o) || hasPointers(hdr(o))) return "?";
  bool negative = classOf(o) == sysOop(largeNegativeIntegerClassX);
  uint64_t v = 0;
  for (uint32_t i = byteSize(hdr(o)); i-- > 0;) v = v * 256 + ::bytesOf(hdr(o))[i];
  return (negative ? "-" : "") + std::to_string(v);
}

class Soundness : public TranslatorTest {
 protected:
  void SetUp() override {
    TranslatorTest::SetUp();
    loadOnKernel(library);
    addCPrimitive(9300, primYoungArray, 0);
    t = instance("T");
  }
  Oop t = 0;

  // Every live block of the zone.
  static std::vector<uint32_t> liveBlocks() {
    std::vector<uint32_t> out;
    for (uint32_t a = nmZone.begin; a < nmZone.top; a += nmAt(a)->usedSize ? nmAt(a)->usedSize : zoneWord(a + 12))
      if (nmAt(a)->usedSize) out.push_back(a);
    return out;
  }
  static bool listed(uint32_t nm) {
    for (uint32_t l = nmZone.listLow; l < nmZone.listEnd; l += 4)
      if (zoneWord(l) == nm) return true;
    return false;
  }
  // A copy of a class in new space, registered so that it survives.
  Oop youngCopyOf(Oop c, int slot) {
    ObjectHeader *h = allocInNewSpace(hdr(c)->classWord, 0, 4 * slotCount(hdr(c)), flagsPointers, noFill);
    for (uint32_t i = 0; i < slotCount(hdr(c)); i++) slotsOf(h)[i] = slotsOf(hdr(c))[i];
    registerSysOop(oopOf(h), slot);
    return oopOf(h);
  }
};

TEST_F(Soundness, TheMethodCacheNeverAnswersAFreedNMethod) {
  EXPECT_EQ(run("T", "foo", t), symbol("tFoo"));
  uint32_t tFoo = findMethod(symbol("foo"), cls("T"));
  ASSERT_GT(tFoo, maxLookupCode);
  ASSERT_EQ(tFoo + nmAt(tFoo)->usedSize, nmZone.top) << "T>>foo is the newest block";
  // Become condemns every n-method that refers to the symbol T>>foo
  // answers, and frees it.
  markNMethodsAsNotReferringTo(symbol("tFoo"));
  unlinkAndFreeUnmarkedNMethods();
  ASSERT_EQ(nmAt(tFoo)->usedSize, 0u);
  // U>>foo takes the same block; a T still runs T's foo.
  uint32_t uFoo = findMethod(symbol("foo"), cls("U"));
  ASSERT_EQ(uFoo, tFoo);
  EXPECT_EQ(nmAt(findMethod(symbol("foo"), cls("T")))->method, method("T>>foo"));
  EXPECT_EQ(run("T", "foo", t), symbol("tFoo"));
  EXPECT_EQ(run("U", "foo", instance("U")), symbol("uFoo"));
}

TEST_F(Soundness, APerformOfPerformServesItsRequestsAndRunsOnMovedValues) {
  raiseScavenge = false;
  EXPECT_EQ(run("T", "nest", t), smi(3));
  // A scavenge pending when the inner perform runs moves the Array of
  // arguments and the empty Array inside it.
  raiseScavenge = true;
  uint64_t before = numScavenges;
  EXPECT_EQ(run("T", "nest", t), smi(3));
  raiseScavenge = false;
  EXPECT_EQ(anyReq, anyAck);
  EXPECT_GT(numScavenges, before);
}

TEST_F(Soundness, ABlockWhoseMethodSlotHoldsAnImmediateFails) {
  // The C path of block evaluation, which serves when translated
  // primitives are off, asked about what a closure's first slot may hold.
  uint32_t nm = 0;
  for (Oop block : {smi(3), characterOop(65), nilOop(), t})
    EXPECT_EQ(blockNMethodForValue(block, 0, &nm), PrimitiveErrorCodes(pfBadReceiver));
}

TEST_F(Soundness, TranslatedPrimitivesRecordTheirClassLiteralsAtTheImmediate) {
  // A Float class in new space: primitive 41 embeds it, and the map record
  // must name the word that holds it.
  Oop young = youngCopyOf(sysOop(floatClassX), floatClassX);
  uint32_t nm = findMethod(symbol("plus:"), cls("Float"));
  ASSERT_GT(nm, maxLookupCode);
  ASSERT_EQ(getPrimEntry(41)->kind, pkTranslated);
  int records = 0;
  forEachMapRecord(nm, [&](const PCMapRecord &r) {
    if (r.byte != pmNewLit) return;
    records++;
    Oop word;
    memcpy(&word, (void *)(uintptr_t)r.position, 4);
    EXPECT_EQ(word, young) << std::hex << r.position - nm;
  });
  EXPECT_GT(records, 0);
  EXPECT_TRUE(listed(nm));
  // The scavenge patches the embedded class where it moved.
  ASSERT_TRUE(scavengeNewSpace());
  Oop moved = sysOop(floatClassX);
  ASSERT_NE(moved, young);
  forEachMapRecord(nm, [&](const PCMapRecord &r) {
    if (r.byte != pmNewLit) return;
    Oop word;
    memcpy(&word, (void *)(uintptr_t)r.position, 4);
    EXPECT_EQ(word, moved);
  });
}

TEST_F(Soundness, AnNMethodLeavesTheNewReferencesListOnceItsLiteralIsOld) {
  // T>>lit answers a literal Array; give it one in new space.
  Oop m = method("T>>lit");
  ObjectHeader *array = allocInNewSpace(sysOop(arrayClassX), 0, 4, flagsPointers, smi(5));
  uint32_t literalSlot = 0;
  for (uint32_t i = 2; i < slotCount(hdr(m)); i++)
    if (isHeapOop(slotsOf(hdr(m))[i]) && classOf(slotsOf(hdr(m))[i]) == sysOop(arrayClassX)) literalSlot = i;
  ASSERT_GT(literalSlot, 0u);
  storeSlot(hdr(m), literalSlot, oopOf(array), "test", __LINE__);
  EXPECT_EQ(run("T", "lit", t), oopOf(array));
  uint32_t nm = findMethod(symbol("lit"), cls("T"));
  ASSERT_TRUE(nmAt(nm)->flags & nmfRefersToNew);
  ASSERT_TRUE(listed(nm));
  ASSERT_TRUE(scavengeNewSpace());
  EXPECT_TRUE(listed(nm)) << "still young after one scavenge";
  ASSERT_TRUE(flushNewSpace());
  Oop tenured = slotsOf(hdr(m))[literalSlot];
  ASSERT_FALSE(isNewOop(tenured));
  EXPECT_EQ(run("T", "lit", t), tenured);
  EXPECT_FALSE(listed(nm));
  EXPECT_FALSE(nmAt(nm)->flags & nmfRefersToNew);
}

// The method with its instructions (after its header) replaced.
void setInstructions(Oop m, Oop original, const std::vector<uint8_t> &code) {
  TVInfo info;
  ASSERT_TRUE(unpackVMethod(m, &info));
  uint32_t headerBytes = (uint32_t)(info.firstByte - ::bytesOf(hdr(slotsOf(hdr(m))[0])));
  uint32_t size = headerBytes + (uint32_t)code.size();
  ObjectHeader *bytes = allocInOldSpace(classOf(original), 0, size, 0, 0, 1);
  memcpy(::bytesOf(bytes), ::bytesOf(hdr(original)), headerBytes);
  memcpy(::bytesOf(bytes) + headerBytes, code.data(), code.size());
  storeSlot(hdr(m), 0, oopOf(bytes), "test", __LINE__);
}

// Methods whose bytecodes the compiler would never make: each is refused
// at translation and runs the bad-bytecode stub instead.
TEST_F(Soundness, MalformedMethodsAreRefusedWithTheOffendingPc) {
  struct Bad {
    std::vector<uint8_t> code;
    int32_t badPc;
    const char *why;
  };
  const Bad cases[] = {
      {{72, 192, 96}, 2, "a short conditional jump to the end"},
      {{72, 232, 1, 96}, 2, "a long conditional jump to the end"},
      {{228, 5, 96, 96}, 1, "a jump past the end"},
      {{73, 102}, 2, "no final return: runs on into the map"},
      {{73, 74, 162, 232}, 4, "a compare whose branch is cut by the end"},
      {{71}, 1, "a push alone"},
      {{201, 5, 16, 96}, 1, "an extended push of a temporary: the prefix is named"},
      {{201, 1, 201, 1, 201, 1, 16, 96}, 1, "three prefixes: the first is named"},
      {{201, 1, 201, 1, 208, 0, 96}, 1, "two prefixes before an instruction that takes one"},
      {{248, 0, 1, 201, 1, 228, 0, 96}, 1, "two prefixes before a jump that takes one"},
      {{201, 0, 68, 201, 0, 210, 0, 101}, 1, "a zero prefix still counts for the next extended instruction"},
      {{201, 0, 201, 0, 201, 0, 68, 101}, 1, "three zero prefixes"},
      {{201, 5, 96}, 1, "a prefix before the final return, which takes no extension"},
      {{201, 1, 68, 201, 0, 210, 0, 101}, 1, "a pending extension not consumed by the next instruction"},
      {{72, 193, 201, 1, 249, 0, 5, 101}, 3, "a jump between a prefix and the instruction it extends"},
      {{73, 227, 253, 96}, 2, "a backward jump without a loop head"},
      {{103, 103, 227, 252, 96}, 3, "a backward jump to the outer loop head while the inner loop is open"},
      {{103, 73, 227, 252, 96}, 3, "a backward jump deeper than its loop head"},
  };
  // Every code that is no instruction, and the primitive marker's codes
  // away from the start.
  std::vector<Bad> invalid;
  for (uint8_t op : {44, 45, 46, 47, 48, 49, 50, 51, 65, 66, 85, 97, 202, 214, 221, 251, 255, 67, 254})
    invalid.push_back({{73, op, 0, 0, 101}, 2, "an invalid code"});
  std::vector<Bad> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), invalid.begin(), invalid.end());
  Oop m = method("T>>raw");
  Oop original = slotsOf(hdr(m))[0];
  TVInfo info;
  ASSERT_TRUE(unpackVMethod(m, &info));
  uint32_t headerBytes = (uint32_t)(info.firstByte - ::bytesOf(hdr(original)));
  for (const Bad &c : all) {
    SCOPED_TRACE(testing::Message() << c.why << " " << (int)c.code[1]);
    uint32_t size = headerBytes + (uint32_t)c.code.size();
    ObjectHeader *bytes = allocInOldSpace(classOf(original), 0, size, 0, 0, 1);
    memcpy(::bytesOf(bytes), ::bytesOf(hdr(original)), headerBytes);
    memcpy(::bytesOf(bytes) + headerBytes, c.code.data(), c.code.size());
    storeSlot(hdr(m), 0, oopOf(bytes), "test", __LINE__);
    int32_t *table = nullptr;
    uint32_t nm = nmTranslate(m, 0, &table);
    ASSERT_GT(nm, maxLookupCode) << c.why;
    EXPECT_EQ(badBytecodePC, c.badPc) << c.why;
    nMethodDealloc(nm);
  }
  // A zero prefix before an instruction that takes no extension is
  // harmless, as is one before an extended instruction.
  // Nested loops closed inner first are well formed (translated, not run).
  setInstructions(m, original, {103, 103, 227, 253, 227, 250, 96});
  uint32_t loops = nmTranslate(m, symbol("raw"), nullptr);
  EXPECT_EQ(badBytecodePC, -1);
  nMethodDealloc(loops);
  for (std::vector<uint8_t> good : {std::vector<uint8_t>{201, 0, 68, 101}, {201, 0, 208, 0, 96}}) {
    setInstructions(m, original, good);
    uint32_t nm = nmTranslate(m, symbol("raw"), nullptr);
    EXPECT_EQ(badBytecodePC, -1) << (int)good[2];
    EXPECT_EQ(runNative(nm + nMethodGlueEntry, t), t);
    nMethodDealloc(nm);
  }
  // The well-formed method is accepted.
  storeSlot(hdr(m), 0, original, "test", __LINE__);
  uint32_t nm = nmTranslate(m, 0, nullptr);
  EXPECT_EQ(badBytecodePC, -1);
  nMethodDealloc(nm);
}

// `(x > 0 and: [false]) ifTrue: [1] ifFalse: [2]` with a value below: both
// ways into the second test push false, so both jumps go straight to the
// false branch and the second test and the true branch are left to no
// path. Translated from no stack at all, the second test's jump once
// brought a depth that no path had to the false branch, and the method was
// refused as invalid (with the through-jumps off, or nothing inlined).
TEST_F(Soundness, CodeThatNoPathReachesBringsNoDepthToItsJumpsTargets) {
  const int saved[] = {enableThroughJumps, enableReturnAtJump, tsMaxIndex};
  struct Config {
    int throughJumps, maxIndex;
  } configs[] = {{1, 22}, {0, 22}, {0, -1}, {1, -1}};
  Oop m = method("T>>andFalse:");
  for (const Config &c : configs) {
    SCOPED_TRACE(testing::Message() << "through jumps " << c.throughJumps << ", inlined up to " << c.maxIndex);
    enableThroughJumps = enableReturnAtJump = c.throughJumps;
    tsMaxIndex = c.maxIndex;
    nmFlushCachedCodeForMethod(m);
    uint32_t nm = nmTranslate(m, 0, nullptr);
    ASSERT_EQ(badBytecodePC, -1);
    nMethodDealloc(nm);
    for (int x : {3, -3})
      EXPECT_EQ(describeValue(run("T", "andFalse:", t, {smi(x)}), [](Oop) { return std::string("?"); }), "{5 2}");
  }
  enableThroughJumps = saved[0];
  enableReturnAtJump = saved[1];
  tsMaxIndex = saved[2];
}

// A send passes as many arguments as its selector names; a method found
// under a selector of another count (a damaged dictionary) would build its
// frame from the wrong words, so it is refused as an invalid method.
TEST_F(Soundness, AMethodIsRefusedUnderASelectorOfAnotherArgumentCount) {
  struct Case {
    const char *method, *selector;
    bool accepted;
  };
  const Case cases[] = {
      {"T>>raw", "raw", true},
      {"T>>raw", "inc2:", false},
      {"T>>raw", "+", false},
      {"T>>raw2:with:", "raw2:with:", true},
      {"T>>raw2:with:", "p528:with:", true},
      {"T>>raw2:with:", "foo", false},
      {"T>>raw2:with:", "inc2:", false},
  };
  for (const Case &c : cases) {
    uint32_t nm = nmTranslate(method(c.method), symbol(c.selector), nullptr);
    EXPECT_EQ(nm > maxLookupCode, c.accepted) << c.method << " as " << c.selector;
    if (nm > maxLookupCode) nMethodDealloc(nm);
  }
}

// The special selectors' counts belong to the image; a special send with
// another count than its selector names would pass the callee a frame of
// the wrong size, so the method is refused as one with an invalid bytecode.
TEST_F(Soundness, ASpecialSendOfACountItsSelectorDoesNotNameIsRefused) {
  Oop *specials = slotsOf(hdr(sysOop(specialSelectorsX)));
  ASSERT_EQ(specials[0], symbol("+"));
  for (int count : {0, 2, 1}) {
    specials[1] = smi(count);
    uint32_t nm = nmTranslate(method("T>>threePlus:"), symbol("threePlus:"), nullptr);
    ASSERT_GT(nm, maxLookupCode);
    EXPECT_EQ(badBytecodePC > 0, count != 1) << count;
    nMethodDealloc(nm);
  }
}

TEST_F(Soundness, ExtendedSmallIntegerPushesAndAShortJumpThatDoesNotReach) {
  Oop m = method("T>>raw");
  Oop original = slotsOf(hdr(m))[0];
  struct Push {
    std::vector<uint8_t> code;
    int value;
  } pushes[] = {{{249, 255, 255, 101}, -1},
                {{201, 1, 249, 255, 255, 101}, -32769},
                {{201, 1, 249, 127, 255, 101}, 65535},
                {{249, 0, 0, 101}, 0},
                {{201, 2, 249, 128, 0, 101}, -98304}};
  for (const Push &p : pushes) {
    setInstructions(m, original, p.code);
    uint32_t nm = nmTranslate(m, symbol("raw"), nullptr);
    ASSERT_GT(nm, maxLookupCode);
    EXPECT_EQ(badBytecodePC, -1);
    EXPECT_EQ(runNative(nm + nMethodGlueEntry, t), smi(p.value)) << p.value;
    nMethodDealloc(nm);
  }
  // A conditional jump over six bytecodes is short (a displacement byte),
  // but the three inline stores it skips need more than 127 bytes: the
  // translation is retried with near jumps.
  Oop m2 = method("T>>raw2:with:");
  setInstructions(m2, slotsOf(hdr(m2))[0], {16, 197, 17, 88, 17, 88, 17, 88, 17, 101});
  uint32_t nm = nmTranslate(m2, symbol("raw2:with:"), nullptr);
  ASSERT_GT(nm, maxLookupCode);
  EXPECT_EQ(badBytecodePC, -1);
  EXPECT_LT(effectiveMaxVBytesJumpShort, 7);
  EXPECT_EQ(runNative(nm + nMethodGlueEntry, t, {falseOop(), smi(4)}), smi(4));
  EXPECT_EQ(slotsOf(hdr(t))[0], nilOop());
  EXPECT_EQ(runNative(nm + nMethodGlueEntry, t, {trueOop(), smi(5)}), smi(5));
  EXPECT_EQ(slotsOf(hdr(t))[0], smi(5));
  nMethodDealloc(nm);
}

TEST_F(Soundness, ASendOfANewSpaceSelectorIsRecordedAndFollowsTheSelector) {
  // T>>sendsFoo with its selector literal replaced by a young symbol.
  Oop m = method("T>>sendsFoo");
  Oop foo = symbol("foo");
  ObjectHeader *young = allocInNewSpace(hdr(foo)->classWord, 0, byteSize(hdr(foo)), 0, 0);
  memcpy(::bytesOf(young), ::bytesOf(hdr(foo)), byteSize(hdr(foo)));
  int slot = allocSysOopSlot();
  registerSysOop(oopOf(young), slot);
  uint32_t literal = 0;
  for (uint32_t i = 2; i < slotCount(hdr(m)); i++)
    if (slotsOf(hdr(m))[i] == foo) literal = i;
  ASSERT_GT(literal, 0u);
  storeSlot(hdr(m), literal, oopOf(young), "test", __LINE__);
  uint32_t nm = findMethod(symbol("sendsFoo"), cls("T"));
  ASSERT_GT(nm, maxLookupCode);
  uint32_t site = 0;
  int records = 0;
  forEachMapRecord(nm, [&](const PCMapRecord &r) {
    if (r.sendType >= 0) site = r.position;
    if (r.byte == pmNewSel) {
      records++;
      Oop word;
      memcpy(&word, (void *)(uintptr_t)(site - 9), 4);
      EXPECT_EQ(word, oopOf(young));
    }
  });
  ASSERT_EQ(records, 1);
  EXPECT_TRUE(listed(nm));
  ASSERT_TRUE(scavengeNewSpace());
  Oop moved = sysOop(slot);
  ASSERT_NE(moved, oopOf(young));
  Oop word;
  memcpy(&word, (void *)(uintptr_t)(site - 9), 4);
  EXPECT_EQ(word, moved);
}

// A linked site holds its receiver's class, not its young selector; once
// unlinked it holds the selector again, which the next scavenge must find.
TEST_F(Soundness, ASiteLinkedWithANewSpaceSelectorStaysListedForItsUnlinking) {
  Oop zork = symbol("zork");
  ObjectHeader *young = allocInNewSpace(hdr(zork)->classWord, 0, byteSize(hdr(zork)), 0, 0);
  memcpy(::bytesOf(young), ::bytesOf(hdr(zork)), byteSize(hdr(zork)));
  int slot = allocSysOopSlot();
  registerSysOop(oopOf(young), slot);
  // The young symbol replaces the old one as W's key and callZork's literal.
  for (Oop holder : {slotsOf(hdr(cls("W")))[1], method("W>>callZork")}) {
    int replaced = 0;
    for (uint32_t i = 0; i < slotCount(hdr(holder)); i++)
      if (slotsOf(hdr(holder))[i] == zork) {
        storeSlot(hdr(holder), i, oopOf(young), "test", __LINE__);
        replaced++;
      }
    ASSERT_EQ(replaced, 1);
  }
  nmFlushLookupCache();
  Oop w = instance("W");
  EXPECT_EQ(run("W", "callZork", w), symbol("zorked"));
  uint32_t nm = findMethod(symbol("callZork"), cls("W"));
  ASSERT_GT(nm, maxLookupCode);
  uint32_t site = 0;
  forEachMapRecord(nm, [&](const PCMapRecord &r) {
    if (r.sendType >= 0) site = r.position;
  });
  ASSERT_NE(site, 0u);
  Oop word;
  memcpy(&word, (void *)(uintptr_t)(site - 9), 4);
  ASSERT_EQ(word, cls("W")) << "the run linked the site";
  ASSERT_TRUE(scavengeNewSpace());
  EXPECT_TRUE(listed(nm));
  nmInvalidateLinks(nm);
  memcpy(&word, (void *)(uintptr_t)(site - 9), 4);
  EXPECT_EQ(word, sysOop(slot));
  ASSERT_TRUE(scavengeNewSpace());
  ASSERT_TRUE(isNewOop(sysOop(slot)));
  memcpy(&word, (void *)(uintptr_t)(site - 9), 4);
  EXPECT_EQ(word, sysOop(slot)) << "the unlinked site follows the selector";
  EXPECT_EQ(run("W", "callZork", w), symbol("zorked"));
  // Once the selector is old the entry goes.
  ASSERT_TRUE(flushNewSpace());
  ASSERT_FALSE(isNewOop(sysOop(slot)));
  ASSERT_TRUE(scavengeNewSpace());
  EXPECT_FALSE(listed(nm));
  EXPECT_EQ(run("W", "callZork", w), symbol("zorked"));
}

TEST_F(Soundness, ContextPcsMapToNativeAndBack) {
  Oop answer = run("T", "pcsOfThisContext", t);
  ASSERT_TRUE(isHeapOop(answer));
  Oop *a = slotsOf(hdr(answer));
  ASSERT_TRUE(isSmallInteger(a[0]));
  EXPECT_LT(smallIntegerValue(a[0]), -(int32_t)nmHeaderBytes + 1);
  EXPECT_EQ(a[1], smi(1));
  EXPECT_EQ(a[2], PrimitiveErrorCodes(pfBadArgument));
  EXPECT_EQ(a[3], PrimitiveErrorCodes(pfBadArgument));
}

TEST_F(Soundness, ANonLocalReturnUnwindsThroughItsHomesOwnMark) {
  // The home is marked for unwinding: the return goes through the image,
  // which runs the home's unwind block.
  EXPECT_EQ(run("T", "callUnwindHome", t), smi(25));
}

TEST_F(Soundness, NativePcsMapBackThroughTheExistingNMethodAndWithoutRoom) {
  // A C primitive: its glue call is followed by the jump to the frame build.
  Oop m = method("Object>>p323:");
  uint32_t nm = findMethod(symbol("p323:"), cls("Object"));
  ASSERT_GT(nm, maxLookupCode);
  int32_t returnPoint = (int32_t)(mapPrimitiveReturn(nm) - nm);
  int32_t restart = (int32_t)(mapPrimitiveRestart(nm) - nm);
  int32_t first = (int32_t)(nPCofFirstNonPrimitiveVPC(nm) - nm);
  TVInfo info;
  ASSERT_TRUE(unpackVMethod(m, &info));
  int32_t n = (int32_t)(info.end - info.firstByte);
  struct Case {
    int32_t offset, pc;
  } cases[] = {{restart, 1},
               {returnPoint, 4},
               {returnPoint - (int32_t)nMethodPrimitiveJumpSize, 1},
               {first, 5},
               {19, -1},
               {(int32_t)nmAt(nm)->usedSize, -1}};
  for (const Case &c : cases) EXPECT_EQ(mapNToVPC(m, c.offset), c.pc) << c.offset;
  // A full zone: the existing n-method still answers, and a method that
  // cannot be translated maps its cannot-resume entry past its end.
  std::vector<uint32_t> fillers;
  while (uint32_t b = nMethodAlloc(4096)) fillers.push_back(b);
  while (uint32_t b = nMethodAlloc(64)) fillers.push_back(b);
  EXPECT_EQ(mapNToVPC(m, returnPoint), 4);
  EXPECT_EQ(mapNToVPC(m, first), 5);
  Oop other = method("T>>foo");
  ASSERT_TRUE(unpackVMethod(other, &info));
  int32_t otherN = (int32_t)(info.end - info.firstByte);
  ASSERT_EQ(vToNMethod(other, 0), 0u);
  EXPECT_EQ(mapNToVPC(other, (int32_t)nMethodCannotResumeEntry), otherN + 1);
  EXPECT_EQ(mapNToVPC(other, 40), 0);
  for (auto it = fillers.rbegin(); it != fillers.rend(); ++it) nMethodDealloc(*it);
  EXPECT_EQ(mapNToVPC(m, (int32_t)nMethodCannotResumeEntry), n + 1);
}

// Receivers the image should never pass, passed all the same: each fails
// with the bad-receiver entry instead of reading slots that are not there.
TEST_F(Soundness, ProcessAndContextPrimitivesRefuseWhatIsNotTheirReceiver) {
  Oop badReceiver = PrimitiveErrorCodes(pfBadReceiver);
  Oop nil = nilOop();
  Oop plain = instance("T");  // one slot: no Process, Semaphore or context
  struct Case {
    const char *selector;
    std::vector<Oop> args;
  } cases[] = {{"p85", {}},        {"p86", {}},        {"p87", {}},          {"p88", {}},
               {"p311:", {smi(2)}}, {"p312", {}},       {"p313", {}},         {"p524:", {smi(1)}},
               {"p525:", {smi(-30)}}, {"p527:", {smi(1)}}, {"p528:with:", {smi(1), nil}}, {"p806:with:", {nil, nil}},
               {"p807:", {nil}},    {"p808:", {nil}},   {"p809:", {nil}}};
  for (const Case &c : cases)
    for (Oop receiver : {smi(3), plain, nil}) {
      SCOPED_TRACE(c.selector);
      EXPECT_EQ(run("Object", c.selector, receiver, c.args), badReceiver);
    }
}

TEST_F(Soundness, ImageMadeContextsWithCyclesOrWildStackPointersAreBounded) {
  // Two stable contexts that are each other's sender.
  auto context = [&] {
    ObjectHeader *h =
        allocInOldSpace(sysOop(methodContextClassX), contextSlotCount, 4 * contextSlotCount, flagsPointers, nilOop(), 1);
    return oopOf(h);
  };
  Oop a = context(), b = context(), outsider = context();
  slotsOf(hdr(a))[ctxSender] = b;
  slotsOf(hdr(b))[ctxSender] = a;
  EXPECT_EQ(run("Object", "p807:", a, {outsider}), falseOop());
  EXPECT_EQ(run("Object", "p807:", a, {b}), trueOop());
  EXPECT_EQ(run("Object", "p806:with:", a, {outsider, outsider}), PrimitiveErrorCodes(10));
  EXPECT_EQ(run("Object", "p808:", a, {nilOop()}), nilOop());
  // A stack pointer beyond its stack Array, or no Array at all.
  slotsOf(hdr(a))[ctxSp] = smi(1000);
  EXPECT_EQ(topOfStack(a), nilOop());
  ObjectHeader *stack = allocInOldSpace(sysOop(arrayClassX), 0, 8, flagsPointers, smi(4), 1);
  slotsOf(hdr(a))[ctxStack] = oopOf(stack);
  EXPECT_EQ(topOfStack(a), nilOop());
  slotsOf(hdr(a))[ctxSp] = smi(2);
  EXPECT_EQ(topOfStack(a), smi(4));
  slotsOf(hdr(a))[ctxSp] = smi(0);
  EXPECT_EQ(topOfStack(a), nilOop());
}

int served;
void countServe(void) { served++; }

TEST_F(Soundness, OldSpacePrimitivesServePendingRequests) {
  struct Case {
    const char *selector;
    Oop arg;
  } cases[] = {{"p323:", smi(4000)}, {"p328:", smi(0)},  {"p329:", smi(0)},
               {"p409:", smi(0)},    {"p1042:", smi(0)}, {"p1043:", smi(0)}};
  RequestServer saved = requestServers[reqLowSpace];
  requestServers[reqLowSpace] = countServe;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.selector);
    served = 0;
    setRequest(reqLowSpace);
    Oop answer = run("Object", c.selector, t, {c.arg});
    EXPECT_EQ(served, 1);
    EXPECT_EQ(anyReq, anyAck);
    EXPECT_NE(answer, PrimitiveErrorCodes(pfBadArgument));
  }
  requestServers[reqLowSpace] = saved;
  stackLimit = currentStack->limit;
}

// The first block that age-based freeing must take from the cursor on:
// chains in the order bucket c of tables t, t-1, ..., 0, then c + 1 from
// table 5 down; each chain from its least recently used end (its tail).
uint32_t expectedNextFreed(NMFreeCursor cursor) {
  uint32_t c = cursor.bucket;
  int t = cursor.table;
  for (int step = 0; step < 1536; step++) {
    VToNTable &table = allVToNTables[t];
    std::vector<uint32_t> chain;
    for (uint32_t a = table.buckets[c & table.mask]; a; a = zoneWord(a)) chain.push_back(a);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      if ((nmAt(*it)->age & 7) == 0) return *it;
    if (--t < 0) t = 5, c++;
  }
  return 0;
}

TEST_F(Soundness, AgeBasedFreeingGoesOnWhereItStopped) {
  EXPECT_EQ(run("T", "callUnwindHome", t), smi(25));
  EXPECT_EQ(run("T", "nest", t), smi(3));
  std::vector<uint32_t> blocks = liveBlocks();
  ASSERT_GT(blocks.size(), 8u);
  for (uint32_t a : blocks) nmAt(a)->age &= ~7;
  NMFreeCursor first = nmFreeCursor;
  std::vector<uint32_t> order;
  for (int k = 0; k < 6; k++) {
    uint32_t expected = expectedNextFreed(nmFreeCursor);
    ASSERT_NE(expected, 0u);
    // One byte asks for one block.
    EXPECT_GT(freeNMethodsByAge(1, 7, 1), 0u);
    EXPECT_EQ(nmAt(expected)->usedSize, 0u) << k;
    order.push_back(expected);
  }
  EXPECT_FALSE(nmFreeCursor.bucket == first.bucket && nmFreeCursor.table == first.table);
  // Every block freed once, and every chain still well formed.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(std::unique(order.begin(), order.end()), order.end());
  for (VToNTable &table : allVToNTables)
    for (uint32_t i = 0; i <= table.mask; i++)
      for (uint32_t a = table.buckets[i]; a; a = zoneWord(a)) EXPECT_NE(nmAt(a)->usedSize, 0u);
}

// The jno of the first addition's fast path, and the tag test after it.
struct Chain {
  uint32_t firstJnoTarget = 0, secondTestEnd = 0;
};
Chain findChain(uint32_t nm) {
  Chain c;
  const uint8_t *code = (const uint8_t *)(uintptr_t)(nm + nmHeaderBytes);
  uint32_t n = nmAt(nm)->usedSize - nmHeaderBytes;
  for (uint32_t i = 0; i + 5 <= n; i++) {
    // add ebx, imm8; jno rel8
    if (!c.firstJnoTarget && code[i] == 0x83 && code[i + 1] == 0xC3 && code[i + 3] == 0x71) {
      c.firstJnoTarget = (uint32_t)(uintptr_t)(code + i + 5) + code[i + 4];
      i += 4;
      continue;
    }
    // test bl, 2; jz rel8 after the first addition
    if (c.firstJnoTarget && code[i] == 0xF6 && code[i + 1] == 0xC3 && code[i + 2] == 0x02 && code[i + 3] == 0x74)
      c.secondTestEnd = (uint32_t)(uintptr_t)(code + i + 5);
  }
  return c;
}

TEST_F(Soundness, ArithmeticChainsSkipTheTagTestTheirFirstOperationProved) {
  for (const char *selector : {"inc2:", "incLess:"}) {
    SCOPED_TRACE(selector);
    uint32_t nm = findMethod(symbol(selector), cls("T"));
    Chain c = findChain(nm);
    ASSERT_NE(c.secondTestEnd, 0u);
    EXPECT_EQ(c.firstJnoTarget, c.secondTestEnd);
  }
  for (int x : {0, -3, 536870908, 536870909, 536870910, 536870911, -536870912})
    EXPECT_EQ(describeInt(run("T", "inc2:", t, {smi(x)})), std::to_string((int64_t)x + 3)) << x;
  EXPECT_EQ(run("T", "incLess:", t, {smi(8)}), trueOop());
  EXPECT_EQ(run("T", "incLess:", t, {smi(9)}), falseOop());
  EXPECT_EQ(run("T", "incLess:", t, {smi(536870911)}), falseOop());
  // Without the record the chain answers the same.
  int saved = enableASOpt;
  enableASOpt = 0;
  Oop m = method("T>>inc2:");
  uint32_t plain = nmTranslate(m, symbol("inc2:"), nullptr);
  Chain c = findChain(plain);
  EXPECT_NE(c.firstJnoTarget, c.secondTestEnd);
  nMethodDealloc(plain);
  enableASOpt = saved;
}

TEST_F(Soundness, AConstantReceiverIsInlinedWithTheVariableArgument) {
  uint32_t nm = findMethod(symbol("threePlus:"), cls("T"));
  const uint8_t *code = (const uint8_t *)(uintptr_t)(nm + nmHeaderBytes);
  const uint8_t inlineTest[] = {0x89, 0xD8, 0x23, 0xC6, 0xA8, 0x02};
  EXPECT_NE(std::search(code, code + nmAt(nm)->usedSize - nmHeaderBytes, std::begin(inlineTest),
                        std::end(inlineTest)),
            code + nmAt(nm)->usedSize - nmHeaderBytes);
  struct Case {
    int x;
    const char *plus, *minus;
  } cases[] = {{4, "7", "-1"},
               {-3, "0", "6"},
               {536870908, "536870911", "-536870905"},
               {536870909, "536870912", "-536870906"},
               {-536870912, "-536870909", "536870915"}};
  for (const Case &k : cases) {
    EXPECT_EQ(describeInt(run("T", "threePlus:", t, {smi(k.x)})), k.plus) << k.x;
    EXPECT_EQ(describeInt(run("T", "threeMinus:", t, {smi(k.x)})), k.minus) << k.x;
  }
}

// The instructions of an n-method's code, as {address, length}.
std::vector<std::pair<uint32_t, uint32_t>> instructions(uint32_t nm) {
  static FILE *sink = fopen("/dev/null", "w");
  std::vector<std::pair<uint32_t, uint32_t>> out;
  uint32_t end = nm + nmAt(nm)->usedSize;
  for (uint32_t a = nm + nmHeaderBytes; a < end;) {
    uint32_t next = dis80386(a, sink, nullptr, nullptr);
    out.push_back({a, next - a});
    a = next;
  }
  return out;
}

// Where the fused comparison's jump to its branch target lands, and the end
// of every tag test after it (test bl, 2; jz) and of every load of self's
// body into EDX (mov edx, [ecx] or [edx]).
struct Exits {
  uint32_t branchLanding = 0;
  std::vector<uint32_t> afterTagTest, afterBodyLoad;
};
Exits exitsOf(uint32_t nm) {
  Exits e;
  auto ins = instructions(nm);
  for (size_t i = 0; i + 1 < ins.size(); i++) {
    const uint8_t *c = (const uint8_t *)(uintptr_t)ins[i].first;
    const uint8_t *n = (const uint8_t *)(uintptr_t)ins[i + 1].first;
    // jl..jg in the rel8 form, or rel32 where a Double path lies between.
    bool fusedJcc = (ins[i].second == 2 && c[0] >= 0x7C && c[0] <= 0x7F) ||
                    (ins[i].second == 6 && c[0] == 0x0F && c[1] >= 0x8C && c[1] <= 0x8F);
    if (!e.branchLanding && fusedJcc && n[0] == 0xE9) {
      int32_t d;
      memcpy(&d, n + 1, 4);
      e.branchLanding = ins[i + 1].first + 5 + (uint32_t)d;
    }
    // A fall-through that answers a constant returns in line: the rel32
    // jcc goes to the branch itself.
    if (!e.branchLanding && fusedJcc && ins[i].second == 6 && n[0] == 0xBB) {
      int32_t d;
      memcpy(&d, c + 2, 4);
      e.branchLanding = ins[i].first + 6 + (uint32_t)d;
    }
    if (!e.branchLanding) continue;
    if (c[0] == 0xF6 && c[1] == 0xC3 && c[2] == 0x02 && n[0] == 0x74) e.afterTagTest.push_back(ins[i + 1].first + 2);
    if (c[0] == 0x8B && (c[1] == 0x11 || c[1] == 0x12)) e.afterBodyLoad.push_back(ins[i].first + 2);
  }
  return e;
}

// x < 10 ifTrue: [...] ifFalse: [x + 1]: the comparison's fast exit to the
// false branch proved x a SmallInteger and left it in EBX, so it jumps past
// the addition's tag test; an instance variable compared the same way also
// skips the reload of self's body. Every path still answers correctly:
// the fast ones, overflow, and receivers that are not SmallIntegers.
TEST_F(Soundness, AComparisonsFastExitSkipsWhatItProvedAtTheBranchTarget) {
  struct Shape {
    const char *selector;
    int ASOpt, LIOpt;
    // Where the branch lands: past the first tag test, past the body
    // load, or at neither (the first instruction of the branch).
    enum { tagTest, bodyLoad, neither } lands;
  } shapes[] = {
      {"afterCompare:", 1, 1, Shape::tagTest},
      {"afterCompare:", 0, 1, Shape::neither},
      {"ivarAfterCompare:", 1, 1, Shape::tagTest},
      {"ivarAfterCompare:", 0, 1, Shape::bodyLoad},
      {"ivarAfterCompare:", 1, 0, Shape::neither},
  };
  for (const Shape &k : shapes) {
    SCOPED_TRACE(std::string(k.selector) + " AS " + std::to_string(k.ASOpt) + " LI " + std::to_string(k.LIOpt));
    enableASOpt = k.ASOpt;
    enableLIOpt = k.LIOpt;
    uint32_t nm = nmTranslate(method(std::string("T>>") + k.selector), symbol(k.selector), nullptr);
    ASSERT_GT(nm, maxLookupCode);
    Exits e = exitsOf(nm);
    ASSERT_NE(e.branchLanding, 0u);
    ASSERT_FALSE(e.afterTagTest.empty());
    bool pastTest = e.branchLanding == e.afterTagTest.back();
    bool pastLoad = !e.afterBodyLoad.empty() && e.branchLanding == e.afterBodyLoad.back();
    EXPECT_EQ(pastTest, k.lands == Shape::tagTest);
    EXPECT_EQ(pastLoad, k.lands == Shape::bodyLoad);
    if (k.lands == Shape::neither) {
      EXPECT_LT(e.branchLanding, e.afterTagTest.back());
    }
    nMethodDealloc(nm);
  }
  enableASOpt = enableLIOpt = 1;
  Oop big = run("T", "big", t), aFloat = run("T", "aFloat", t);
  struct Case {
    Oop x;
    const char *answer;
  } cases[] = {{smi(5), "0"},
               {smi(10), "11"},
               {smi(536870911), "536870912"},
               {smi(-536870912), "0"},
               {big, "1073741825"}};
  for (const Case &c : cases) EXPECT_EQ(describeInt(run("T", "afterCompare:", t, {c.x})), c.answer);
  // The instance variable compared against the argument.
  struct IvarCase {
    Oop log, x;
    const char *answer;
  } ivarCases[] = {{smi(5), smi(3), "6"},
                   {smi(5), smi(10), "0"},
                   {smi(536870911), smi(0), "536870912"},
                   {big, smi(0), "1073741825"},
                   {smi(-4), smi(-4), "-3"}};
  for (const IvarCase &c : ivarCases) {
    run("T", "log:", t, {c.log});
    EXPECT_EQ(describeInt(run("T", "ivarAfterCompare:", t, {c.x})), c.answer);
  }
  // A Float takes both slow paths: the comparison's send and the addition's.
  Oop sum = run("T", "afterCompare:", t, {aFloat});
  ASSERT_TRUE(isHeapOop(sum));
  EXPECT_EQ(classOf(sum), classOf(aFloat));
  EXPECT_NE(sum, aFloat);
}

// A context whose pc maps to no native code (one past its bytecodes)
// resumes at its method's cannot-resume entry: the context is sent the
// cannot-resume selector, and each time that method returns the context
// is resumed there again and makes the same send, until the method leaves
// some other way (here an error caught by the caller's handler).
TEST_F(Soundness, AContextThatCannotResumeIsSentCannotResumeAgainEachTimeItIsResumed) {
  Oop m = method("T>>target");
  TVInfo info;
  ASSERT_TRUE(unpackVMethod(m, &info));
  ObjectHeader *stack = allocInOldSpace(sysOop(arrayClassX), 0, 48, flagsPointers, nilOop(), 1);
  ObjectHeader *c = allocInOldSpace(sysOop(methodContextClassX), contextSlotCount, contextBodyBytes, flagsPointers,
                                    nilOop(), 1);
  Oop *slots = slotsOf(c);
  slots[ctxMethod] = m;
  slots[ctxPc] = smi((int32_t)(info.end - info.firstByte) + 1);
  slots[ctxSender] = nilOop();
  slots[ctxReceiver] = t;
  slots[ctxSp] = smi(0);
  slots[ctxStack] = oopOf(stack);
  EXPECT_EQ(run("T", "probeCannotResume:", t, {oopOf(c)}), smi(3));
  EXPECT_EQ(slotsOf(hdr(t))[0], smi(3));
}

// The doesNotUnderstand: selector is the image's: a method for it that
// takes neither one argument (the Message) nor two (selector and
// arguments) cannot be entered, and a receiver without any method for it
// cannot be told; either ends the engine with its report.
TEST_F(Soundness, ADoesNotUnderstandThatCannotBeDeliveredEndsTheEngine) {
  registerSysOop(symbol("x:y:z:"), dnuSelectorX);
  struct Case {
    Oop receiver;
    const char *report;
  } cases[] = {{t, "Fatal error: Three-argument doesNotUnderstand: dispatch not implemented"},
               {instance("U"), "Fatal error: Three-argument doesNotUnderstand: dispatch not implemented"},
               {smi(4), "Fatal error: No method found for doesNotUnderstand:"}};
  for (const Case &c : cases)
    EXPECT_EXIT((dup2(2, 1), run("T", "sendsBar", c.receiver)), testing::ExitedWithCode(9), c.report);
}

// Primitives 524 and 525 on a stable context (no frame: the method's own
// n-method and map are used): every bytecode pc that has native code maps
// to it and back; pcs without code, past the end and native pcs that no
// bytecode owns fail with entry 0; arguments of the wrong kind with 3.
TEST_F(Soundness, StableContextsMapEveryBytecodePcToNativeAndBack) {
  Oop m = method("T>>afterCompare:");
  TVInfo info;
  ASSERT_TRUE(unpackVMethod(m, &info));
  int32_t n = (int32_t)(info.end - info.firstByte);
  ObjectHeader *stack = allocInOldSpace(sysOop(arrayClassX), 0, 48, flagsPointers, nilOop(), 1);
  ObjectHeader *c = allocInOldSpace(sysOop(methodContextClassX), contextSlotCount, contextBodyBytes, flagsPointers,
                                    nilOop(), 1);
  Oop *slots = slotsOf(c);
  slots[ctxMethod] = m;
  slots[ctxPc] = smi(1);
  slots[ctxReceiver] = t;
  slots[ctxSp] = smi(1);
  slots[ctxStack] = oopOf(stack);
  Oop context = oopOf(c);
  int mapped = 0;
  for (int32_t pc = 1; pc <= n + 2; pc++) {
    SCOPED_TRACE(pc);
    int32_t offset = mapVToNPC(m, pc);
    Oop native = run("Object", "p524:", context, {smi(pc)});
    if (offset <= 0) {
      EXPECT_EQ(native, PrimitiveErrorCodes(pfGeneric));
      continue;
    }
    ASSERT_EQ(native, smi(-offset));
    Oop back = run("Object", "p525:", context, {native});
    ASSERT_TRUE(isSmallInteger(back));
    // Several bytecode pcs may share one native pc; the one answered maps
    // to the same code.
    EXPECT_EQ(mapVToNPC(m, smallIntegerValue(back)), offset);
    if (pc <= n) mapped++;
  }
  EXPECT_GE(mapped, 3);
  EXPECT_EQ(run("Object", "p524:", context, {smi(n + 1)}), smi(-(int32_t)nMethodCannotResumeEntry));
  // Inside the n-method's header no bytecode stands, even after the
  // compactions the primitive tries.
  EXPECT_EQ(run("Object", "p525:", context, {smi(-8)}), PrimitiveErrorCodes(pfGeneric));
  const Oop badPcs[] = {smi(0), smi(-1), nilOop(), t};
  for (Oop bad : badPcs) EXPECT_EQ(run("Object", "p524:", context, {bad}), PrimitiveErrorCodes(pfBadArgument));
  const Oop badNativePcs[] = {smi(0), smi(12), nilOop(), t};
  for (Oop bad : badNativePcs) EXPECT_EQ(run("Object", "p525:", context, {bad}), PrimitiveErrorCodes(pfBadArgument));
}

}  // namespace

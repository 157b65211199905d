// Faults of the execution engine that send a message to the wrong method,
// answer wrongly or crash: each test builds the situation that exposed one
// and checks the sound outcome, on real methods compiled and translated.
#include <cstring>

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
#include "tran/translator.h"
#include "tran/txPrims.h"
#include "tranFixture.h"

using namespace trantest;

namespace {

const char *const library =
    "Object subclass: #T instanceVariableNames: 'log' classVariableNames: '' package: 'T'!\n"
    "T subclass: #U instanceVariableNames: '' classVariableNames: '' package: 'T'!\n"
    "!T methodsFor: 'x'!\n"
    "foo\n\t^#tFoo\n!\n"
    "lit\n\t^#(7 8 9)\n!\n"
    "raw\n\t^nil\n!\n"
    "young\n\t<primitive: 9300>\n\t^#failed\n!\n"
    "nest\n\t^3 perform: #perform:withArguments: withArguments: {#yourself. self young}\n!\n"
    "unwindHome: aBlock\n\t<unwind>\n\t#(1 2 3) do: [:k | k = 2 ifTrue: [^k * 10]].\n\t^0\n!\n"
    "callUnwindHome\n\tlog := 0.\n\t^(self unwindHome: [log := 5]) + log\n!\n"
    "! !\n"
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
  };
  Oop m = method("T>>raw");
  Oop original = slotsOf(hdr(m))[0];
  TVInfo info;
  ASSERT_TRUE(unpackVMethod(m, &info));
  uint32_t headerBytes = (uint32_t)(info.firstByte - ::bytesOf(hdr(original)));
  for (const Bad &c : cases) {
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
  // The well-formed method is accepted.
  storeSlot(hdr(m), 0, original, "test", __LINE__);
  uint32_t nm = nmTranslate(m, 0, nullptr);
  EXPECT_EQ(badBytecodePC, -1);
  nMethodDealloc(nm);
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

}  // namespace

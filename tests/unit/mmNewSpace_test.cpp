// New space: eden's limit and end, fillers and stale bodies, shrinking,
// copies, recycling and the size thresholds of allocation.
#include <cstring>

#include "heapFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRecycle.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "primHarness.h"
#include "stack/vmRequests.h"

namespace {

class NewSpace : public HeapTest {
 protected:
  Oop array() { return sysOop(arrayClassX); }
  // Fills eden up to an address with one byte object.
  void fillEdenTo(uint32_t address) {
    uint32_t bytes = address - eden.cur - headerBytes;
    if (bytes > maxInlineSize) bytes -= 4;
    ASSERT_NE(allocInNewSpace(sysOop(byteArrayClassX), 0, bytes, flagsBytes, noFill), nullptr);
    ASSERT_EQ(eden.cur, address);
  }
  // The headers that a walk of eden visits.
  std::vector<uint32_t> edenHeaders() {
    writeNewSpaceEndMarkers();
    std::vector<uint32_t> out;
    for (uint32_t a = eden.begin; a < eden.cur; a = oopOf(getNextNewSpaceObj(hdr(a)))) out.push_back(a);
    return out;
  }
};

TEST_F(NewSpace, LimitAndEnd) {
  // Ending exactly at the limit raises nothing; one word more raises request 6.
  fillEdenTo(eden.limit - 2 * (headerBytes + 8));
  ASSERT_NE(allocInNewSpace(array(), 0, 8, flagsPointers, nilOop()), nullptr);
  EXPECT_EQ(eden.cur, eden.limit - (headerBytes + 8));
  ASSERT_NE(allocInNewSpace(array(), 0, 8, flagsPointers, nilOop()), nullptr);
  EXPECT_EQ(eden.cur, eden.limit);
  EXPECT_FALSE(isRequested(reqScavenge));
  ASSERT_NE(allocInNewSpace(array(), 0, 4, flagsPointers, nilOop()), nullptr);
  EXPECT_TRUE(isRequested(reqScavenge));
  EXPECT_EQ(eden.cur, eden.limit + headerBytes + 4);
  // Past the end: past space, eden unchanged.
  fillEdenTo(eden.end - 8);
  uint32_t past = pastSpace.top;
  ObjectHeader *h = allocInNewSpace(array(), 0, 8, flagsPointers, nilOop());
  EXPECT_EQ(oopOf(h), past);
  EXPECT_EQ(eden.cur, eden.end - 8);
  // Inline allocation never crosses the limit.
  EXPECT_EQ(allocInEdenUnderLimit(array(), 0, flagsPointers), nullptr);
}

TEST_F(NewSpace, PointerBodiesAreNilToTheirLastWordAndNoFurther) {
  // Eden dirtied first, so that a word the fill missed shows; sizes around
  // the sixteen-word steps of the fill and its overlapping last step, made
  // by the primitives' entry point and by the general one.
  Oop nil = nilOop();
  for (uint32_t words : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 300u, 503u, 504u, 505u, 8190u}) {
    for (bool general : {false, true}) {
      SCOPED_TRACE(testing::Message() << words << " words, " << (general ? "allocInNewSpace" : "allocPointerObj"));
      uint32_t at = eden.cur, span = headerBytes + 4 + 4 * words + 4;
      memset((void *)(uintptr_t)at, 0xA5, span);
      ObjectHeader *h = general ? allocInNewSpace(array(), 0, 4 * words, flagsPointers, nil)
                                : allocPointerObj(array(), 0, 4 * words, flagsPointers);
      ASSERT_EQ(oopOf(h), at);  // in eden, over the dirtied words
      const uint32_t *body = bodyOf(h);
      uint32_t wrong = 0;
      for (uint32_t i = 0; i < words; i++) wrong += body[i] != nil;
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(body[words], 0xA5A5A5A5u);  // the word after the body is not written
      EXPECT_EQ(slotCount(h), words);
    }
  }
}

TEST_F(NewSpace, PastSpaceRefusesWhatDoesNotFit) {
  uint32_t room = pastSpace.end - pastSpace.top;
  EXPECT_EQ(allocInPastSpace(array(), 0, room, flagsPointers, nilOop()), nullptr);
  EXPECT_NE(allocInPastSpace(array(), 0, room - headerBytes - 4, flagsPointers, nilOop()), nullptr);
  EXPECT_EQ(pastSpace.top, pastSpace.end);
}

TEST_F(NewSpace, FillersAndStaleBodiesInTheWalk) {
  ObjectHeader *a = allocInNewSpace(array(), 0, 20, flagsPointers, nilOop());
  ObjectHeader *b = allocInNewSpace(array(), 0, 24, flagsPointers, nilOop());
  ObjectHeader *c = allocInNewSpace(array(), 0, 4, flagsPointers, nilOop());
  // b's body goes elsewhere (as become leaves it): its old inline body is stale.
  ObjectHeader *elsewhere = allocInOldSpace(array(), 0, 24, flagsPointers, nilOop(), 0);
  uint32_t staleLength = 24;
  bodyOf(b)[0] = staleLength | 3;
  b->dataPtr = elsewhere->dataPtr;
  EXPECT_EQ(oopOf(getNextNewSpaceObj(b)), oopOf(c));
  // Without a stale body the next header follows directly.
  recycleNewObj(a);
  EXPECT_TRUE(isFiller(a));
  EXPECT_EQ(a->flags, 5u);  // 12 + 20 bytes: a filler with flags 5 covers 32 bytes
  EXPECT_EQ(oopOf(getNextNewSpaceObj(a)), oopOf(b));
  std::vector<uint32_t> walk = edenHeaders();
  EXPECT_NE(std::find(walk.begin(), walk.end(), oopOf(c)), walk.end());
  recycleNewObj(b);  // the filler swallows the stale body too
  EXPECT_EQ(oopOf(getNextNewSpaceObj(b)), oopOf(c));
  elsewhere->dataPtr = 0;
  elsewhere->flags = withSizeCode(elsewhere->flags, 0);
}

TEST_F(NewSpace, ShrinkByTwoCopiesByThreeInPlace) {
  struct Case {
    uint32_t slots, newSlots;
    bool inPlace;
  } cases[] = {{10, 8, false}, {10, 7, true}, {10, 0, true}, {510, 507, true}, {510, 500, true}, {505, 503, false},
               {600, 520, true}};
  for (const Case &c : cases) {
    ObjectHeader *h = allocInNewSpace(array(), 0, c.slots * 4, flagsPointers, nilOop());
    for (uint32_t i = 0; i < c.slots; i++) slotsOf(h)[i] = smallIntegerOop((int32_t)i);
    ObjectHeader *next = allocInNewSpace(array(), 0, 4, flagsPointers, nilOop());
    ObjectHeader *r = shrinkOrCopyPtrObj(h, c.newSlots);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r == h, c.inPlace) << c.slots << "->" << c.newSlots;
    EXPECT_EQ(slotCount(r), c.newSlots);
    EXPECT_EQ(sizeCode(r), sizeCodeForBytes(c.newSlots * 4));
    for (uint32_t i = 0; i < c.newSlots; i++) ASSERT_EQ(slotsOf(r)[i], smallIntegerOop((int32_t)i));
    if (c.inPlace) {
      EXPECT_EQ(oopOf(getNextNewSpaceObj(getNextNewSpaceObj(h))), oopOf(next));
    } else {
      EXPECT_EQ(slotCount(h), c.slots);  // the original is unchanged
    }
    ASSERT_EQ(heapProblems(), "");
  }
  ObjectHeader *h = allocInNewSpace(array(), 0, 40, flagsPointers, nilOop());
  EXPECT_EQ(shrinkOrCopyPtrObj(h, 10), h);
  EXPECT_EQ(shrinkOrCopyPtrObj(h, 11), nullptr);
  EXPECT_EQ(shrinkOrCopyNewObj(allocInNewSpace(array(), 0, 40, flagsBytes, 0), 2), nullptr);
}

TEST_F(NewSpace, ShallowCopies) {
  ObjectHeader *weak = allocVSObj(sysOop(weakArrayClassX), 3);
  weak->flags |= flagsWeakPointers;
  getObjHash(weak);
  slotsOf(weak)[1] = trueOop();
  ObjectHeader *copy = createShallowCopyOf(weak);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(isWeak(copy));
  EXPECT_EQ(copy->flags & fHashMask, 0u);
  EXPECT_EQ(slotsOf(copy)[1], trueOop());
  ObjectHeader *eph = allocFSObj(bootClasses.ephemeron);
  EXPECT_TRUE(isEphemeron(createShallowCopyOf(eph)));
  ObjectHeader *bytes = allocVSObj(sysOop(byteStringClassX), 5);
  memcpy(bytesOf(bytes), "hello", 5);
  ObjectHeader *bcopy = createShallowCopyOf(bytes);
  EXPECT_EQ(byteSize(bcopy), 5u);
  EXPECT_EQ(memcmp(bytesOf(bcopy), "hello", 5), 0);
  ObjectHeader context = {0, hybridMethodContextClassWord, flagsPointers};
  EXPECT_EQ(createShallowCopyOf(&context), nullptr);
  // A copy that lands in old space is entered in the rt at once.
  fillEdenTo(eden.end - 8);
  ASSERT_NE(allocInPastSpace(array(), 0, pastSpace.end - pastSpace.top - 16, flagsPointers, nilOop()), nullptr);
  ObjectHeader *oldCopy = createShallowCopyOf(weak);
  ASSERT_NE(oldCopy, nullptr);
  EXPECT_TRUE(isOldObj(oldCopy));
  EXPECT_TRUE(isInRt(oldCopy));
  recycleObj(oldCopy);
}

TEST_F(NewSpace, ThresholdsOfTheAllocationPrimitives) {
  struct Case {
    uint32_t number;
    Oop cls, n;
    bool failed;
    Oop value;
  };
  Oop byteArray = sysOop(byteArrayClassX), arr = array(), point = sysOop(pointClassX);
  const Case cases[] = {
      {70, arr, 0, true, smallIntegerOop(-6)},        // basicNew on an indexable class: entry 5
      {71, point, smallIntegerOop(3), true, smallIntegerOop(-6)},
      {71, arr, smallIntegerOop(-1), true, smallIntegerOop(-4)},  // bad n: entry 3
      {71, arr, smallIntegerOop(0x10000001), true, smallIntegerOop(-4)},
      {71, arr, nilOop(), true, smallIntegerOop(-4)},
      {1046, arr, smallIntegerOop(3), true, smallIntegerOop(-6)},
  };
  for (const Case &c : cases) {
    PrimOutcome out = c.number == 70 ? callPrimitive(70, c.cls) : callPrimitive(c.number, c.cls, {c.n});
    EXPECT_EQ(out.failed, c.failed) << c.number;
    EXPECT_EQ(out.value, c.value) << c.number;
  }
  PrimOutcome p = callPrimitive(70, point);
  ASSERT_FALSE(p.failed);
  EXPECT_EQ(slotCount(hdr(p.value)), 2u);
  EXPECT_EQ(slotsOf(hdr(p.value))[1], nilOop());
  // 1024 bytes in eden; 1025 goes to large space first (its header to eden).
  for (uint32_t n : {1024u, 1025u, 3000u}) {
    PrimOutcome out = callPrimitive(71, byteArray, {smallIntegerOop((int32_t)n)});
    ASSERT_FALSE(out.failed);
    EXPECT_TRUE(isNewObj(hdr(out.value)));
    EXPECT_EQ(sizeCode(hdr(out.value)), n > 1024 ? sizeCodeLarge : n);
    EXPECT_EQ(byteSize(hdr(out.value)), n);
    EXPECT_EQ(bytesOf(hdr(out.value))[n - 1], 0);
  }
  PrimOutcome weak = callPrimitive(71, sysOop(weakArrayClassX), {smallIntegerOop(4)});
  EXPECT_TRUE(isWeak(hdr(weak.value)));
  PrimOutcome eph = callPrimitive(70, bootClasses.ephemeron);
  EXPECT_TRUE(isEphemeron(hdr(eph.value)));
  EXPECT_EQ(callPrimitive(532, smallIntegerOop(5)).value, smallIntegerOop(5));
  EXPECT_EQ(callPrimitive(1041, eph.value).value, falseOop());
  EXPECT_TRUE(callPrimitive(1041, smallIntegerOop(5)).failed);
}

TEST_F(NewSpace, NoSpaceFailsWithTheSizeAsDetail) {
  // With the default SmallInteger codes the failure value is entry 1 itself.
  EXPECT_EQ(callPrimitive(71, array(), {smallIntegerOop(0x4000000)}).value, smallIntegerOop(-2));
  // A pointer entry is cloned with the byte size as its detail.
  ObjectHeader *entry = allocInOldSpace(array(), 0, 8, flagsPointers, nilOop(), 0);
  slotsOf(entry)[1] = smallIntegerOop(-3);
  slotsOf(hdr(sysOop(primErrorCodesX)))[1] = oopOf(entry);
  PrimOutcome out = callPrimitive(71, array(), {smallIntegerOop(0x4000000)});
  ASSERT_TRUE(out.failed);
  ASSERT_FALSE(isImmediate(out.value));
  EXPECT_EQ(slotsOf(hdr(out.value))[0], smallIntegerOop(0x10000000));
  EXPECT_EQ(slotsOf(hdr(out.value))[1], smallIntegerOop(-3));
}

TEST_F(NewSpace, SweepKeepsMarkedAndRecyclesTheRest) {
  ObjectHeader *keep = allocInNewSpace(array(), 0, 8, flagsPointers, nilOop());
  ObjectHeader *dead = allocInNewSpace(array(), 0, 8, flagsPointers, nilOop());
  ObjectHeader *past = allocInPastSpace(array(), 0, 8, flagsPointers, nilOop());
  keep->flags |= fMarked;
  sweepNewSpace();
  EXPECT_FALSE(isMarked(keep));
  EXPECT_FALSE(isFiller(keep));
  EXPECT_TRUE(isFiller(dead));
  EXPECT_TRUE(isFiller(past));
  EXPECT_EQ(searchNewSpace(eden.begin, eden.cur, array()), keep);
}

}  // namespace

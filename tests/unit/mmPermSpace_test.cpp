// Perm space: allocation into the gap with its remembered-table
// registrations, recycling, the mark bit, absorbing into old space and
// restoring, and the perm allocation primitives.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "heapFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "primHarness.h"

namespace {

class PermSpaceTest : public HeapTest {
 protected:
  // The base fixture sets up no perm space, which NoPermSpace below relies on, so these tests have
  // to ask for one.
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.perm = 2000;
    return s;
  }
  Oop array() { return sysOop(arrayClassX); }
  // The low mark lies one header below the lowest header in use, so adding headerBytes gives the
  // end of the gap that starts at dataTop. The subtraction is done in 64 bits, so a dataTop beyond
  // that end would give a negative count and not a huge one.
  int64_t gapWords() { return ((int64_t)permSpace.tableLowMark + headerBytes - permSpace.dataTop) / 4; }
};

TEST_F(PermSpaceTest, AllocationTakesDataAndAHeaderFromTheGap) {
  ObjectHeader *empty = allocInPermSpace(array(), 0, 0, flagsPointers, nilOop());
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(isPermObj(empty));
  EXPECT_EQ(empty->dataPtr, 0u);
  EXPECT_EQ(sizeCode(empty), 0u);
  EXPECT_TRUE(isMarked(empty));
  ObjectHeader *big = allocInPermSpace(sysOop(byteArrayClassX), 0, 3000, flagsBytes, 0);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(sizeCode(big), sizeCodeExtended);
  EXPECT_EQ(byteSize(big), 3000u);
  // The empty array took no data, so this is the first body in the area. Its extended size takes
  // one word ahead of the body, hence the 4.
  EXPECT_EQ(big->dataPtr, permSpace.dataStart + 4);
  // Exactly d + 3 words of gap serve a body of d words; one word less does not.
  permSpace.dataTop = permSpace.tableLowMark + headerBytes - (2 + 3 - 1) * 4;
  // Eight bytes are two data words and the header takes three more, so five are needed where four
  // are free.
  EXPECT_EQ(allocInPermSpace(sysOop(byteArrayClassX), 0, 8, flagsBytes, 0), nullptr);
  // This gives back the fifth word. The allocation then moves dataTop up by 8 bytes and the low
  // mark down by 12, which closes the gap exactly.
  permSpace.dataTop -= 4;
  EXPECT_NE(allocInPermSpace(sysOop(byteArrayClassX), 0, 8, flagsBytes, 0), nullptr);
  EXPECT_EQ(gapWords(), 0);
  EXPECT_EQ(allocInPermSpace(sysOop(byteArrayClassX), 0, 0xfffffffc, flagsBytes, 0), nullptr);
}

TEST_F(PermSpaceTest, RegistrationsFollowClassAndFill) {
  ObjectHeader *young = allocFSObj(sysOop(pointClassX));
  ObjectHeader *permClass = allocInPermSpace(array(), 0, 16, flagsPointers, smallIntegerOop(0));
  ASSERT_TRUE(young && permClass);
  EXPECT_TRUE(isInOldRt(permClass));  // its class is old
  // A four-slot perm array stands in for a class, and the format describes instances with one
  // pointer slot. Because this class is itself in perm space, an instance's class word calls for
  // no registration, and the fill alone decides which table the three objects below enter.
  slotsOf(permClass)[classFormatSlot] = smallIntegerOop(cfPointers | 1);
  ObjectHeader *plain = allocInPermSpace(oopOf(permClass), 0, 4, flagsPointers, smallIntegerOop(0));
  ObjectHeader *toNew = allocInPermSpace(oopOf(permClass), 0, 4, flagsPointers, oopOf(young));
  ObjectHeader *toOld = allocInPermSpace(oopOf(permClass), 0, 4, flagsPointers, nilOop());
  // A perm class and a small integer fill refer to neither new nor old space, so neither table
  // needs this object.
  EXPECT_FALSE(isInRt(plain) || isInOldRt(plain));
  EXPECT_TRUE(isInRt(toNew) && objReallyInRt(toNew));
  EXPECT_FALSE(isInOldRt(toNew));
  EXPECT_TRUE(isInOldRt(toOld) && objReallyInOldRt(toOld));
  EXPECT_FALSE(isInRt(toOld));
}

TEST_F(PermSpaceTest, RecyclingLeavesAnEmptyByteArrayAndChainsTheData) {
  ObjectHeader *one = allocInPermSpace(sysOop(byteArrayClassX), 0, 4, flagsBytes, 0);
  ObjectHeader *two = allocInPermSpace(sysOop(byteArrayClassX), 0, 8, flagsBytes, 0);
  // The body addresses are read first because recycling points the header's dataPtr elsewhere.
  uint32_t oneBody = one->dataPtr, twoBody = two->dataPtr;
  recyclePermObj(one);
  EXPECT_EQ(one->classWord, sysOop(byteArrayClassX));
  EXPECT_EQ(sizeCode(one), 0u);
  EXPECT_EQ(one->dataPtr, permSpace.dataStart);
  EXPECT_TRUE(isMarked(one));
  EXPECT_EQ(permSpaceSegs.freeList, oneBody);
  // The block is the end of the free list, so its link is 0 and the whole word reads 1. One word
  // leaves no room for a size, and the set bit tells such a block apart.
  EXPECT_EQ(*(uint32_t *)(uintptr_t)oneBody, 0u | 1);  // a one-word block: the link has bit 0 set
  recyclePermObj(two);
  EXPECT_EQ(permSpaceSegs.freeList, twoBody);
  // A block of two words has room for both parts: a plain link to the block freed before it, then
  // its size in words.
  EXPECT_EQ(((uint32_t *)(uintptr_t)twoBody)[0], oneBody);
  EXPECT_EQ(((uint32_t *)(uintptr_t)twoBody)[1], 2u);
  // Perm data is not reused while perm space stands.
  ObjectHeader *three = allocInPermSpace(sysOop(byteArrayClassX), 0, 4, flagsBytes, 0);
  EXPECT_GT(three->dataPtr, twoBody);
}

TEST_F(PermSpaceTest, MarksAreClearedAndSetWhole) {
  ObjectHeader *a = allocInPermSpace(array(), 0, 8, flagsPointers, nilOop());
  ObjectHeader *b = allocInPermSpace(array(), 0, 8, flagsPointers, nilOop());
  // Allocation already marks perm objects, so the marks are cleared first. Otherwise the second
  // half would pass even if setting them did nothing.
  markPermSpace(0);
  EXPECT_FALSE(isMarked(a) || isMarked(b));
  markPermSpace(1);
  EXPECT_TRUE(isMarked(a) && isMarked(b));
}

TEST_F(PermSpaceTest, AbsorbAndRestoreRoundTrip) {
  ObjectHeader *a = allocInPermSpace(array(), 0, 12, flagsPointers, nilOop());
  ObjectHeader *b = allocInPermSpace(sysOop(byteArrayClassX), 0, 2500, flagsBytes, 0);
  ASSERT_TRUE(a && b);
  // The last byte of the body serves as a witness that absorbing and restoring leave the data
  // alone.
  bytesOf(b)[2499] = 7;
  OldSegment before = permSpace;
  uint32_t boundary = oldPermSpaceBoundary;
  OldSegment *firstOld = oldSpaceSegs.first;
  // Perm objects carry the mark from allocation on. It is taken off before they start to count as
  // old objects, and put back once perm space is restored.
  markPermSpace(0);
  absorbPermSpace();
  // Perm addresses lie below the boundary and old ones from it upwards. Lowering it to the start
  // of the perm data makes the same objects old without moving them.
  EXPECT_EQ(oldPermSpaceBoundary, before.dataStart);
  EXPECT_TRUE(isOldObj(a) && isOldObj(b));
  // The absorbed area becomes a segment at the head of old space's list, with the former first
  // segment behind it.
  EXPECT_EQ(oldSpaceSegs.first->next, firstOld);
  EXPECT_EQ(oldSpaceSegs.first->dataTop, before.dataTop);
  EXPECT_EQ(allocInPermSpace(array(), 0, 4, flagsPointers, nilOop()), nullptr);  // no perm space while absorbed
  ObjectHeader *old = allocInOldSpace(array(), 0, 8, flagsPointers, nilOop(), 0);
  ASSERT_NE(old, nullptr);
  EXPECT_NE(addressInOldSegment(oopOf(old)), oldSpaceSegs.first);  // the absorbed segment takes no new objects
  restorePermSpace();
  markPermSpace(1);
  // Restoring puts the boundary just past the highest header; start-up put it
  // past the area's two spare words, where nothing lives.
  EXPECT_EQ(oldPermSpaceBoundary, before.highestHeader + headerBytes);
  EXPECT_EQ(boundary - oldPermSpaceBoundary, 8u);
  EXPECT_EQ(permSpace.dataStart, before.dataStart);
  EXPECT_EQ(permSpace.dataTop, before.dataTop);
  EXPECT_EQ(permSpace.tableLowMark, before.tableLowMark);
  EXPECT_EQ(permSpace.highestHeader, before.highestHeader);
  EXPECT_EQ(oldSpaceSegs.first, firstOld);
  // The array refers to nil and to its class, both old, so its old registration must still hold
  // once it is a perm object again.
  EXPECT_TRUE(isPermObj(a) && isMarked(a) && isInOldRt(a));
  EXPECT_EQ(bytesOf(b)[2499], 7);
  EXPECT_EQ(heapProblems(), "");
  EXPECT_NE(allocInPermSpace(array(), 0, 4, flagsPointers, nilOop()), nullptr);
}

TEST_F(PermSpaceTest, Primitives) {
  ObjectHeader *young = allocVSObj(array(), 2);
  slotsOf(young)[0] = oopOf(allocFSObj(sysOop(pointClassX)));
  ObjectHeader *hybrid = allocInOldSpace(array(), 0, 8, flagsPointers, nilOop(), 0);
  // This class word marks the object as one that primitive 533 must refuse to copy. It is no
  // ordinary class, so the real one is put back before the heap check further down.
  hybrid->classWord = hybridMethodContextClassWord;
  const struct {
    uint32_t number;
    Oop receiver, arg;
    bool failed;
    Oop value;  // expected failure value, or 0 when the answer is checked below
  } cases[] = {
      {320, array(), 0, true, smallIntegerOop(-6)},
      {320, smallIntegerOop(1), 0, true, smallIntegerOop(-6)},
      {321, sysOop(pointClassX), smallIntegerOop(2), true, smallIntegerOop(-6)},
      {321, array(), smallIntegerOop(-1), true, smallIntegerOop(-4)},
      {321, array(), smallIntegerOop(maxIndexedCount + 1), true, smallIntegerOop(-4)},
      {321, array(), smallIntegerOop(0x100000), true, smallIntegerOop(-2)},
      {533, smallIntegerOop(9), 0, false, smallIntegerOop(9)},
      {533, oopOf(hybrid), 0, true, smallIntegerOop(-2)},
  };
  // The rows tell the failures apart. A receiver that does not suit the primitive gives -6, and a
  // count below 0 or above maxIndexedCount gives -4. A count of 0x100000 is within that range, but
  // its 4 MiB of slots do not fit, which gives -2. Copying a small integer simply answers it.
  for (const auto &c : cases) {
    // An arg of 0 in a row means that the primitive is called with the receiver alone.
    PrimOutcome out = c.arg ? callPrimitive(c.number, c.receiver, {c.arg}) : callPrimitive(c.number, c.receiver);
    EXPECT_EQ(out.failed, c.failed) << c.number;
    EXPECT_EQ(out.value, c.value) << c.number;
  }
  hybrid->classWord = array();

  PrimOutcome point = callPrimitive(320, sysOop(pointClassX));
  ASSERT_FALSE(point.failed);
  EXPECT_TRUE(isPermObj(hdr(point.value)));
  EXPECT_EQ(slotCount(hdr(point.value)), 2u);
  EXPECT_EQ(slotsOf(hdr(point.value))[1], nilOop());
  EXPECT_TRUE(isEphemeron(hdr(callPrimitive(320, bootClasses.ephemeron).value)));
  PrimOutcome weak = callPrimitive(321, sysOop(weakArrayClassX), {smallIntegerOop(3)});
  EXPECT_TRUE(isWeak(hdr(weak.value)));
  EXPECT_EQ(slotCount(hdr(weak.value)), 3u);
  PrimOutcome bytes = callPrimitive(321, sysOop(byteArrayClassX), {smallIntegerOop(5)});
  // The size stays exact although 5 is not a multiple of the word size.
  EXPECT_EQ(byteSize(hdr(bytes.value)), 5u);
  EXPECT_EQ(bytesOf(hdr(bytes.value))[4], 0);

  PrimOutcome copy = callPrimitive(533, oopOf(young));
  ASSERT_FALSE(copy.failed);
  ObjectHeader *c = hdr(copy.value);
  EXPECT_TRUE(isPermObj(c) && isMarked(c));
  // The copy is shallow: both arrays refer to the same young point.
  EXPECT_EQ(slotsOf(c)[0], slotsOf(young)[0]);
  // One copy can need both tables. Slot 0 refers to a new object, while the class and the nil in
  // slot 1 are old.
  EXPECT_TRUE(isInRt(c) && isInOldRt(c));
  // The copy is an object of its own, so it starts with its hash bits clear.
  EXPECT_EQ(c->flags & fHashMask, 0u);
  PrimOutcome weakCopy = callPrimitive(533, weak.value);
  EXPECT_TRUE(isWeak(hdr(weakCopy.value)));
  EXPECT_EQ(heapProblems(), "");
  // Perm space full: allocation fails with entry 1.
  permSpace.dataTop = permSpace.tableLowMark;
  EXPECT_EQ(callPrimitive(320, sysOop(pointClassX)).value, smallIntegerOop(-2));
  EXPECT_EQ(callPrimitive(533, oopOf(young)).value, smallIntegerOop(-2));
}

TEST_F(PermSpaceTest, WritesDataThenHeaders) {
  allocInPermSpace(sysOop(byteArrayClassX), 0, 8, flagsBytes, 0);
  allocInPermSpace(array(), 0, 0, flagsPointers, nilOop());
  char path[] = "/tmp/quelmarPermXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  uint32_t written = 0;
  EXPECT_EQ(writePermSpace(fd, &written), 0);
  // The empty array adds a header but no data, so the file holds one 8-byte body followed by two
  // headers.
  EXPECT_EQ(written, 8u + 2 * headerBytes);
  ObjectHeader headers[2];
  // Reading from offset 8 skips the data. Headers are handed out downwards from the top of the
  // area, so the lowest one belongs to the array made last.
  EXPECT_EQ(pread(fd, headers, sizeof headers, 8), (ssize_t)sizeof headers);
  EXPECT_EQ(headers[0].classWord, array());  // lowest header first: the later object
  EXPECT_EQ(headers[1].dataPtr, permSpace.dataStart);
  close(fd);
  unlink(path);
  // The error number itself is the answer, where a successful write answers 0.
  EXPECT_EQ(writePermSpace(-1, &written), EBADF);
}

class NoPermSpace : public HeapTest {};

TEST_F(NoPermSpace, PermAllocationFails) {
  EXPECT_FALSE(permSpaceExists);
  // A missing perm space gives the same failure value as a full one.
  EXPECT_EQ(callPrimitive(320, sysOop(pointClassX)).value, smallIntegerOop(-2));
  EXPECT_EQ(callPrimitive(321, sysOop(arrayClassX), {smallIntegerOop(1)}).value, smallIntegerOop(-2));
}

}  // namespace

// Large space: the tail and split rules, request 7 and its compaction, the
// merge after a scavenge, and the block-table checker after every case.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "blockFixture.h"
#include "heapFixture.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "stack/vmRequests.h"

namespace {

constexpr uint32_t areaWords = 2000;

class LargeSpaceTest : public HeapTest {
 protected:
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.large = areaWords;
    s.perm = 4096;
    return s;
  }
  void SetUp() override {
    HeapTest::SetUp();
    clearRequest(reqCompactLargeSpace);
  }
  BlockTable &t() { return largeSpace.table; }
  uint32_t entries() { return (uint32_t)(t().highest - t().lowest) + 1; }
  // A byte object of that many bytes in large space, its bytes set to a pattern.
  ObjectHeader *large(uint32_t bytes, uint8_t pattern = 0x5a) {
    ObjectHeader *h = allocInLargeSpace(sysOop(byteArrayClassX), bytes, flagsBytes, 0);
    if (h) memset(bytesOf(h), pattern, bytes);
    return h;
  }
  static uint32_t bytesFor(uint32_t words) { return (words - 1) * 4; }  // a body needing exactly a block of words
  bool holdsPattern(ObjectHeader *h, uint32_t bytes, uint8_t pattern) {
    for (uint32_t i = 0; i < bytes; i++)
      if (bytesOf(h)[i] != pattern) return false;
    return byteSize(h) == bytes;
  }
};

TEST_F(LargeSpaceTest, EmptySpaceIsOneFreeBlock) {
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(t().freeWords, areaWords - entryWords);
  EXPECT_EQ(t().head, t().tail);
  EXPECT_EQ(t().hint, t().tail);
  EXPECT_EQ(largeSlotsToTenure(), defaultLargeTenureWords - (areaWords - entryWords));
}

TEST_F(LargeSpaceTest, TenureThresholdFromTheFactor) {
  EXPECT_EQ(largeTenureThresholdFor(0, 51200), defaultLargeTenureWords);
  EXPECT_EQ(largeTenureThresholdFor(7500, 51200), 12800u);
  EXPECT_EQ(largeTenureThresholdFor(3333, 1000), 666u);  // truncated
  EXPECT_EQ(largeTenureThresholdFor(20000, 51200), 0u);
  largeSpace.tenureThreshold = 1000;
  EXPECT_EQ(largeSlotsToTenure(), 0u);  // more free words than the threshold
  largeSpace.tenureThreshold = defaultLargeTenureWords;
}

TEST_F(LargeSpaceTest, TheTailIsNeverUsedUp) {
  uint32_t tail = areaWords - entryWords;
  // A tail of e + 4 words cannot serve e words: request 7 remembers e + 5.
  EXPECT_EQ(large(bytesFor(tail - 4)), nullptr);
  EXPECT_TRUE(isRequested(reqCompactLargeSpace));
  EXPECT_EQ(largeSpaceRequestSlots, tail + 1);
  clearRequest(reqCompactLargeSpace);
  // A tail of e + 5 words serves them and is left free with 0 words.
  ObjectHeader *h = large(bytesFor(tail - 5));
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(isRequested(reqCompactLargeSpace));
  EXPECT_EQ(sizeCode(h), sizeCodeLarge);
  EXPECT_TRUE(isNewObj(h));
  EXPECT_EQ(t().tail->size, 0u);
  EXPECT_EQ(t().freeWords, 0u);
  EXPECT_EQ(entries(), 2u);
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(LargeSpaceTest, AFreedBlockOfExactlyTheSizeIsUsedWhole) {
  ObjectHeader *a = large(4000);  // 1001 words
  ObjectHeader *b = large(100, 0x11);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(btOwnedBy(&t(), oopOf(a))->size, 1001u);
  uint32_t body = a->dataPtr;
  recycleNewObj(a);
  EXPECT_EQ(t().hint->data + 4, body);
  uint32_t before = entries();
  ObjectHeader *c = large(4000, 0x22);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dataPtr, body);
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(t().hint, t().tail);
  EXPECT_TRUE(holdsPattern(b, 100, 0x11));
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(LargeSpaceTest, NoSplitWhileTheTailHasFewerThanFiveWords) {
  ObjectHeader *a = large(4000);  // 1001 words; the tail keeps 1995 - 5 - 1001 = 989
  ObjectHeader *b = large(bytesFor(981));  // leaves a tail of 3 words
  ASSERT_TRUE(a && b);
  EXPECT_EQ(t().tail->size, 3u);
  recycleNewObj(a);
  EXPECT_EQ(large(400), nullptr);  // a split of the free 1001 words would need a table entry
  EXPECT_TRUE(isRequested(reqCompactLargeSpace));
  EXPECT_NE(large(4000), nullptr);  // the exact size needs none
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(LargeSpaceTest, RequestLargerThanTheAreaIsForgotten) {
  ObjectHeader *a = large(400);
  ObjectHeader *b = large(400);
  recycleNewObj(a);
  EXPECT_EQ(large(bytesFor(areaWords)), nullptr);
  EXPECT_GT(largeSpaceRequestSlots, areaWords);
  uint32_t body = b->dataPtr;
  handleRequests();
  EXPECT_EQ(largeSpaceRequestSlots, 0u);
  EXPECT_EQ(b->dataPtr, body);  // nothing moved
  EXPECT_EQ(t().hint->data + 4, body - 404);
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(LargeSpaceTest, RequestMovesOldAndPermBodiesOutAndSlidesTheRest) {
  ObjectHeader *n1 = large(bytesFor(501), 1);
  ObjectHeader *o = tenureBlockOwner(large(bytesFor(601), 2));  // 2400 bytes: a size word in old space
  ObjectHeader *p = tenureBlockOwner(large(bytesFor(101), 3), true);
  ObjectHeader *n2 = large(bytesFor(101), 4);
  ASSERT_TRUE(n1 && o && p && n2);
  EXPECT_EQ(heapProblems(), "");
  recycleNewObj(n1);
  uint32_t free = t().freeWords;
  EXPECT_EQ(free, areaWords - 5 * entryWords - 601 - 101 - 101);
  // 1400 words fit nowhere; moving the perm body out is not enough, the old one is.
  EXPECT_EQ(large(bytesFor(1400)), nullptr);
  ASSERT_TRUE(isRequested(reqCompactLargeSpace));
  handleRequests();
  EXPECT_FALSE(isRequested(reqCompactLargeSpace));
  EXPECT_EQ(largeSpaceRequestSlots, 0u);
  EXPECT_EQ(sizeCode(o), sizeCodeExtended);
  EXPECT_TRUE(isOldAddress(o->dataPtr));
  EXPECT_TRUE(holdsPattern(o, bytesFor(601), 2));
  EXPECT_EQ(sizeCode(p), bytesFor(101));
  EXPECT_TRUE(isOldAddress(p->dataPtr));
  EXPECT_TRUE(isInOldRt(p));
  EXPECT_TRUE(holdsPattern(p, bytesFor(101), 3));
  // The one remaining body slid to the start; the rest is one free tail.
  EXPECT_EQ(n2->dataPtr, t().head->data + 4);
  EXPECT_TRUE(holdsPattern(n2, bytesFor(101), 4));
  EXPECT_EQ(t().head->next, t().tail);
  EXPECT_EQ(t().hint, t().tail);
  EXPECT_EQ(entries(), 2u);
  EXPECT_EQ(heapProblems(), "");
  EXPECT_NE(large(bytesFor(1400)), nullptr);
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(LargeSpaceTest, EmptyBodiesAndImpossibleSizes) {
  EXPECT_EQ(allocInLargeSpace(sysOop(arrayClassX), 8, flagsPointers, nilOop()), nullptr);  // no pointer bodies
  EXPECT_EQ(allocInLargeSpace(sysOop(byteArrayClassX), 0xfffffffc, flagsBytes, 0), nullptr);  // no size wraps round
  EXPECT_FALSE(isRequested(reqCompactLargeSpace));
  // An old owner of an empty body gives up its block without taking old data.
  ObjectHeader *empty = tenureBlockOwner(large(0));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(btOwnedBy(&t(), oopOf(empty))->size, 1u);
  ObjectHeader *young = large(bytesFor(100));
  EXPECT_EQ(large(bytesFor(1950)), nullptr);
  handleRequests();
  EXPECT_EQ(sizeCode(empty), 0u);
  EXPECT_EQ(empty->dataPtr, 0u);
  EXPECT_EQ(numLargeSpaceObjects(), 1u);
  EXPECT_EQ(young->dataPtr, t().head->data + 4);
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(LargeSpaceTest, ScavengeSweepMergesDeadAndFreeBlocksInPlace) {
  ObjectHeader *h[6];
  for (int i = 0; i < 6; i++) ASSERT_NE(h[i] = large(96, (uint8_t)i), nullptr);
  uint32_t b = h[1]->dataPtr, e = h[4]->dataPtr;
  sweepBlocksAsAfterScavenge([&](ObjectHeader *x) { return x == h[1] || x == h[4]; });
  EXPECT_EQ(h[1]->dataPtr, b);
  EXPECT_EQ(h[4]->dataPtr, e);
  EXPECT_TRUE(holdsPattern(h[4], 96, 4));
  // free(A) B free(C+D) E free(F+tail): five blocks, the table squeezed to five entries.
  EXPECT_EQ(numLargeSpaceObjects(), 2u);
  EXPECT_EQ(entries(), 5u);
  EXPECT_EQ(t().hint, t().head);
  EXPECT_EQ(t().head->next->owner, oopOf(h[1]));
  EXPECT_EQ(t().head->next->next->size, 50u);
  EXPECT_EQ(t().freeWords, areaWords - 5 * entryWords - 50);
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(LargeSpaceTest, ScavengeInWhichEveryOwnerDiedLeavesOneBlock) {
  for (int i = 0; i < 7; i++) ASSERT_NE(large(200 + 40 * i), nullptr);
  tenureBlockOwner(large(64));  // an old owner is not the scavenger's business...
  sweepBlocksAsAfterScavenge([](ObjectHeader *) { return false; });
  EXPECT_EQ(numLargeSpaceObjects(), 1u);
  EXPECT_EQ(heapProblems(), "");
  // ...but once it is gone too, everything merges into the tail.
  BlockTableEntry *old = btOwnedBy(&t(), t().head->next->owner);
  ASSERT_NE(old, nullptr);
  ObjectHeader *owner = hdr(old->owner);
  reRegisterLargeObj(owner, nullptr);
  owner->flags = withSizeCode(owner->flags, 0);
  owner->dataPtr = 0;
  sweepBlocksAsAfterScavenge([](ObjectHeader *) { return false; });
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(t().head, t().tail);
  EXPECT_EQ(t().hint, t().tail);
  EXPECT_EQ(t().freeWords, areaWords - entryWords);
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(LargeSpaceTest, GlobalSweepFreesUnmarkedOldOwnersAndForwardsMarkedOnes) {
  ObjectHeader *dead = tenureBlockOwner(large(400, 1));
  ObjectHeader *kept = tenureBlockOwner(large(400, 2));
  ObjectHeader *young = large(400, 3);
  kept->flags |= fMarked;
  skipPermSweepLt();
  EXPECT_EQ(numLargeSpaceObjects(), 2u);
  dead->flags = withSizeCode(dead->flags, 0);  // what the old-space sweep does to its header
  dead->dataPtr = 0;
  // The compactor leaves the new header's address in the marked one's first word.
  ObjectHeader *moved = allocInOldSpace(kept->classWord, 0, 0, flagsBytes, noFill, 1);
  moved->flags = kept->flags & ~fMarked;
  kept->dataPtr = oopOf(moved);
  sweepAndCompactLargeSpace();
  EXPECT_EQ(moved->dataPtr, t().head->data + 4);
  EXPECT_TRUE(holdsPattern(moved, 400, 2));
  EXPECT_TRUE(holdsPattern(young, 400, 3));
  kept->flags = withSizeCode(kept->flags & ~fMarked, 0);
  kept->dataPtr = 0;
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(LargeSpaceTest, PrintsItsRecord) {
  ObjectHeader *a = large(400);
  large(96);
  tenureBlockOwner(large(200));
  recycleNewObj(a);
  char *text = nullptr;
  size_t length = 0;
  FILE *stream = open_memstream(&text, &length);
  printLargeSpaceSegmentsTo(stream);
  fclose(stream);
  uint32_t start = t().head->data;
  char expected[400];
  // 4 entries: 101 free, 25 new, 51 old, the tail.
  snprintf(expected, sizeof expected,
           "seg 0x%lx @ 0x%lx, bytes: %ld, slots: %ld\n\tslots used: %ld, free: %ld\n"
           "\ttable entries: 4 used: 2 (n:1 o:1), free: 2\n",
           (unsigned long)(uintptr_t)&largeSpace, (unsigned long)start, (long)(areaWords - 20) * 4,
           (long)(areaWords - 20), 76L, (long)(areaWords - 20 - 76));
  EXPECT_STREQ(text, expected);
  free(text);
}

TEST_F(LargeSpaceTest, WritesDataUpToTheTailThenTheTable) {
  ObjectHeader *a = large(400, 7);
  large(96, 8);
  char path[] = "/tmp/quelmarLargeXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  uint32_t written = 0;
  EXPECT_EQ(writeLargeSpace(fd, &written), 0);
  uint32_t dataBytes = (101 + 25) * 4, tableBytes = 3 * entryBytes;
  EXPECT_EQ(written, dataBytes + tableBytes);
  std::vector<uint32_t> words((dataBytes + tableBytes) / 4);
  EXPECT_EQ(pread(fd, words.data(), dataBytes + tableBytes, 0), (ssize_t)(dataBytes + tableBytes));
  EXPECT_EQ(words[0], 400u);
  EXPECT_EQ(words[1], 0x07070707u);
  EXPECT_EQ(memcmp(&words[dataBytes / 4], t().lowest, tableBytes), 0);
  EXPECT_EQ(a->dataPtr, t().head->data + 4);
  close(fd);
  unlink(path);
}

}  // namespace

// Old space: the free lists and the size tree, the reserve, bodies with a
// length word, growing and shrinking objects, segments and their release.
#include "heapFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRecycle.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "primHarness.h"

namespace {

class OldSpace : public HeapTest {
 protected:
  Oop array() { return sysOop(arrayClassX); }
  // Takes n fresh words at the current data top and frees them.
  uint32_t *freeChunkOf(uint32_t words) {
    uint32_t *chunk = (uint32_t *)(uintptr_t)oldSpace.dataTop;
    oldSpace.dataTop += words * 4;
    freeOldData(chunk, words);
    return chunk;
  }
  // Leaves no gap in any segment but the current one, which keeps `gap` words.
  void setGaps(uint32_t gap) {
    saveOldSpace();
    for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) {
      uint32_t top = s->tableLowMark + headerBytes - (s == oldSpaceSegs.current ? gap * 4 : 0);
      ASSERT_GE(top, s->dataTop);
      s->dataTop = top;
    }
    loadOldSpace();
  }
  uint32_t listLength(uint32_t n) {
    uint32_t count = 0;
    for (uint32_t c = oldSpaceSegs.lists[n]; c; c = *(uint32_t *)(uintptr_t)c) count++;
    return count;
  }
};

TEST_F(OldSpace, ExactListsMultiplesFirstThenSplit) {
  uint32_t *six = freeChunkOf(6);
  uint32_t chunks = oldSpaceSegs.freeChunks, words = oldSpaceSegs.freeWords;
  uint32_t *taken = allocOldData(3, 1);
  EXPECT_EQ(taken, six);
  EXPECT_EQ(listLength(6), 0u);
  EXPECT_EQ(oldSpaceSegs.lists[3], (uint32_t)(uintptr_t)(six + 3));
  EXPECT_EQ(oldSpaceSegs.freeChunks, chunks);  // a split keeps the count
  EXPECT_EQ(oldSpaceSegs.freeWords, words - 3);
  EXPECT_EQ(allocOldData(3, 1), six + 3);  // now an exact fit
  EXPECT_EQ(oldSpaceSegs.freeChunks, chunks - 1);
  freeOldData(taken, 6);
}

TEST_F(OldSpace, LargerSizesAndTheTree) {
  // A 5-word request with lists 10 (a multiple) and 7: the multiple wins.
  uint32_t *seven = freeChunkOf(7);
  uint32_t *ten = freeChunkOf(10);
  EXPECT_EQ(allocOldData(5, 1), ten);
  EXPECT_EQ(allocOldData(6, 1), seven);  // no multiple of 6: the next larger list
  // The tree: exact node, chained chunks, and a larger node split.
  uint32_t *a = freeChunkOf(100), *b = freeChunkOf(100), *c = freeChunkOf(300), *d = freeChunkOf(80);
  EXPECT_EQ(heapProblems(), "");
  EXPECT_EQ(allocOldData(100, 1), b);  // the chained one first
  EXPECT_EQ(allocOldData(100, 1), a);
  // The tree is now 300 with 80 below it. No exact node: the last node
  // visited is taken when it is larger, split; when it is smaller, bump.
  EXPECT_EQ(allocOldData(70, 1), d);
  EXPECT_EQ(oldSpaceSegs.lists[10], (uint32_t)(uintptr_t)(d + 70));
  EXPECT_EQ(allocOldData(200, 1), c);  // 100 words back into the tree
  EXPECT_EQ(allocOldData(90, 1), c + 200);
  EXPECT_EQ(oldSpaceSegs.lists[10], (uint32_t)(uintptr_t)(c + 290));
  uint32_t top = oldSpace.dataTop;
  EXPECT_EQ(allocOldData(150, 1), (uint32_t *)(uintptr_t)top);
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(OldSpace, TreeRemovalKeepsOrder) {
  // Nodes of many sizes, removed in an order that hits every removal case.
  std::vector<std::pair<uint32_t *, uint32_t>> chunks;
  for (uint32_t size : {200u, 100u, 300u, 150u, 250u, 350u, 120u, 170u, 260u, 400u, 110u})
    chunks.push_back({freeChunkOf(size), size});
  ASSERT_EQ(heapProblems(), "");
  for (uint32_t size : {200u, 300u, 100u, 250u, 400u, 150u, 110u, 350u, 170u, 120u, 260u}) {
    uint32_t *expected = nullptr;
    for (auto &c : chunks)
      if (c.second == size) expected = c.first;
    EXPECT_EQ(allocOldData(size, 1), expected) << size;
    ASSERT_EQ(heapProblems(), "") << size;
  }
  EXPECT_EQ(oldSpaceSegs.lists[0], 0u);
}

TEST_F(OldSpace, TheReserveIsKeptForTenuring) {
  // Only the current gap is left: big enough for the object, but not for the
  // object and the reserve.
  osReserveSlots = 1000;
  setGaps(1500);
  EXPECT_EQ(allocInOldSpace(array(), 0, 600 * 4, flagsPointers, nilOop(), 0), nullptr);
  EXPECT_EQ(oldSpaceSegs.freeHeaderCount, 1u);  // the header taken for it went back
  uint32_t top = oldSpace.dataTop;
  EXPECT_EQ(allocInOldSpace(array(), 0, 400 * 4, flagsPointers, nilOop(), 0)->dataPtr, top);
  EXPECT_NE(allocInOldSpace(array(), 0, 600 * 4, flagsPointers, nilOop(), 1), nullptr);  // the scavenger may
  EXPECT_EQ(allocOldData(500, 0), nullptr);
  // A new segment with room for the reserve elsewhere lets ordinary allocation go on.
  EXPECT_EQ(growOldSpace(0), 1);
  EXPECT_EQ(growOldSpace(5000), 1);
  EXPECT_NE(allocInOldSpace(array(), 0, 600 * 4, flagsPointers, nilOop(), 0), nullptr);
}

TEST_F(OldSpace, BodiesAroundTheLengthWord) {
  ObjectHeader *h = allocInOldSpace(array(), 0, 2016, flagsPointers, nilOop(), 0);
  EXPECT_EQ(sizeCode(h), sizeCodeExtended);
  EXPECT_EQ(bodyOf(h)[-1], 2016u);
  uint32_t chunks = oldSpaceSegs.freeChunks;
  EXPECT_EQ(shrinkOldObject(h, 1, 0), 1u);
  EXPECT_EQ(sizeCode(h), 2012u);
  EXPECT_EQ(byteSize(h), 2012u);
  EXPECT_EQ(oldSpaceSegs.lists[1], h->dataPtr - 4);  // the length word is a free one-word chunk
  EXPECT_EQ(oldSpaceSegs.freeChunks, chunks + 2);
  ObjectHeader *big = allocInOldSpace(array(), 0, 4000, flagsPointers, nilOop(), 0);
  EXPECT_EQ(shrinkOldObject(big, 10, 0), 10u);
  EXPECT_EQ(bodyOf(big)[-1], 3960u);
  EXPECT_EQ(shrinkOldObject(big, 5000, 2000), 0u);  // fewer words than the minimum
  EXPECT_EQ(shrinkOldObject(big, 5000, 0), 990u);
  EXPECT_EQ(big->dataPtr, 0u);
  EXPECT_EQ(sizeCode(big), 0u);
  EXPECT_EQ(shrinkOldObject(allocInNewSpace(array(), 0, 40, flagsPointers, nilOop()), 1, 0), 0u);
}

TEST_F(OldSpace, GrowOldObjectBacksOffInSteps) {
  ObjectHeader *h = allocInOldSpace(array(), 0, 40, flagsPointers, nilOop(), 0);
  for (uint32_t i = 0; i < 10; i++) slotsOf(h)[i] = smallIntegerOop((int32_t)i);
  // Room for 10 + 3000 words and a length word: the tries are 5000, 4501,
  // ..., 3004 and then 2505 extra words (step 499), which fits.
  setGaps(3011);
  uint32_t *room = (uint32_t *)(uintptr_t)oldSpace.dataTop;
  EXPECT_EQ(growOldObject(h, 5000, 1), 2505u);
  EXPECT_EQ(bodyOf(h), room + 1);
  EXPECT_EQ(slotCount(h), 2515u);
  EXPECT_EQ(slotsOf(h)[9], smallIntegerOop(9));
  EXPECT_EQ(slotsOf(h)[10], nilOop());
  // 25-word steps below 520: 30, 5, then exactly the minimum. A header, a
  // 2-word body and then 3 words of gap: room for 2 + 1, not for 2 + 5.
  setGaps(3 + 2 + 3);
  ASSERT_NE(allocOldData(10, 1), nullptr);  // h's old body, freed by the growth
  ASSERT_EQ(oldSpaceSegs.freeWords, 0u);
  ObjectHeader *small = allocInOldSpace(array(), 0, 8, flagsPointers, nilOop(), 1);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(growOldObject(small, 30, 1), 1u);
  EXPECT_EQ(slotCount(small), 3u);
  EXPECT_EQ(growOldObject(small, 30, 10), 0u);
}

TEST_F(OldSpace, HeadersComeBackThroughTheFreeList) {
  ObjectHeader *a = allocInOldSpace(array(), 0, 8, flagsPointers, nilOop(), 0);
  uint32_t headers = otEntriesUsedInOldSpace();
  recycleObj(a);
  EXPECT_EQ(oldSpaceSegs.freeHeaderList, oopOf(a));
  ObjectHeader *b = allocInOldSpace(array(), 0, 8, flagsPointers, nilOop(), 0);
  EXPECT_EQ(b, a);
  EXPECT_EQ(otEntriesUsedInOldSpace(), headers);
  // A header in the rt stays a valid, empty ByteArray.
  slotsOf(b)[0] = oopOf(allocFSObj(sysOop(pointClassX)));
  ASSERT_TRUE(registerInRt(b));
  recycleObj(b);
  EXPECT_EQ(b->classWord, sysOop(byteArrayClassX));
  EXPECT_EQ(b->dataPtr, 0u);
  EXPECT_EQ(sizeCode(b), 0u);
}

TEST_F(OldSpace, AddressLookups) {
  ObjectHeader *h = allocInOldSpace(array(), 0, 8, flagsPointers, nilOop(), 0);
  OldSegment *s = addressInAnyOt(oopOf(h));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(addressInOldOt(oopOf(h)), s);
  EXPECT_EQ(addressInOldSegmentData(h->dataPtr), addressInAnySegmentData(h->dataPtr));
  EXPECT_NE(addressInOldSegment(h->dataPtr), nullptr);
  EXPECT_EQ(addressInOldOt(h->dataPtr), nullptr);
  EXPECT_EQ(addressInAnyOt(eden.begin), nullptr);
  EXPECT_EQ(addressInAnyOt(s->tableLowMark), nullptr);  // the next free header slot is not in use
  EXPECT_EQ(addressInPermOt(oopOf(h)), nullptr);
}

TEST_F(OldSpace, ReleaseGivesBackOnlyEmptyMappedLaterSegments) {
  // Segments: the first (kernel), the headroom, then three empty mapped ones.
  // Segments are kept in address order, which depends on where the system
  // maps them, so the newest one is found by looking, not by position.
  osReserveSlots = 0;
  OldSegment *holding = nullptr;
  for (int i = 0; i < 3; i++) {
    std::vector<OldSegment *> before;
    for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) before.push_back(s);
    ASSERT_EQ(growOldSpace(120000), 1);
    for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
      if (std::find(before.begin(), before.end(), s) == before.end()) holding = s;
  }
  ASSERT_EQ(numOldSpaceSegs(), 5u);
  ASSERT_NE(holding, nullptr);
  // One of them holds a header: never released.
  saveOldSpace();
  oldSpaceSegs.current = holding;
  loadOldSpace();
  ASSERT_NE(allocInOldSpace(array(), 0, 0, flagsPointers, nilOop(), 1), nullptr);
  // The kept segment is the qualifying one that holds something; every other
  // empty mapped one goes, the headroom segment included; the first stays.
  // Only mapped segments can go back: where the system would not map above
  // the boundary (an emulator's layout), growth fell back to the heap.
  saveOldSpace();
  int64_t expected = 0;
  uint32_t remaining = 5;
  for (OldSegment *s = oldSpaceSegs.first->next; s; s = s->next)
    if (s != holding && (s->flags & segMapped)) {
      expected += segmentGapWords(s) * 4;
      remaining--;
    }
  PrimOutcome out = callPrimitive(329, nilOop(), {smallIntegerOop(smallIntegerMax)});
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(smallIntegerValue(out.value), expected);
  EXPECT_EQ(numOldSpaceSegs(), remaining);
  EXPECT_EQ(oldSpaceSegs.current, oldSpaceSegs.first);
  if (holding->flags & segMapped) {
    EXPECT_EQ(oldSpaceSegs.last, holding);
  }
  EXPECT_TRUE(callPrimitive(329, nilOop(), {nilOop()}).failed);
}

TEST_F(OldSpace, PrimitivesOnBytes) {
  EXPECT_EQ(callPrimitive(323, nilOop(), {smallIntegerOop(4000)}).value, trueOop());
  EXPECT_TRUE(callPrimitive(323, nilOop(), {smallIntegerOop(-1)}).failed);
  uint32_t words = oldSpaceSegs.freeWords;
  EXPECT_EQ(callPrimitive(328, nilOop(), {smallIntegerOop(400)}).value, trueOop());
  EXPECT_EQ(oldSpaceSegs.freeWords, words + 100);
  EXPECT_EQ(oldSpaceCounters.bumpAllocs, 0u);
  EXPECT_EQ(callPrimitive(328, nilOop(), {smallIntegerOop(0x10000000)}).value, falseOop());
  EXPECT_EQ(callPrimitive(409, nilOop(), {smallIntegerOop(4002)}).value, nilOop());
  EXPECT_EQ(osReserveSlots, 1000u);
  EXPECT_TRUE(callPrimitive(409, nilOop(), {smallIntegerOop(-4)}).failed);
  // Fixed space grows by a segment of at least 1000 words, which shrinking gives back whole.
  EXPECT_EQ(callPrimitive(1042, nilOop(), {smallIntegerOop(4000)}).value, trueOop());
  PrimOutcome released = callPrimitive(1043, nilOop(), {smallIntegerOop(4000)});
  ASSERT_TRUE(isSmallInteger(released.value));
  EXPECT_GE(smallIntegerValue(released.value), 4036);
  EXPECT_TRUE(callPrimitive(1042, nilOop(), {nilOop()}).failed);
}

TEST_F(OldSpace, FreeListSaveBlockRestoresTheHeads) {
  freeChunkOf(3);
  freeChunkOf(64);
  freeChunkOf(100);
  freeChunkOf(500);
  uint32_t heads[exactFreeLists + 1];
  for (int i = 0; i <= exactFreeLists; i++) heads[i] = oldSpaceSegs.lists[i];
  ASSERT_EQ(prepareThreadedFreeListForSnapshot(), 1);
  uint32_t block = threadedDataForSnapshot;
  EXPECT_GE(((uint32_t *)(uintptr_t)block)[ftSize] >> 2, freeListSaveBlockWords);
  for (int i = 0; i <= exactFreeLists; i++) heads[i] = oldSpaceSegs.lists[i];
  for (int i = 1; i <= exactFreeLists; i++) oldSpaceSegs.lists[i] = 0;
  oldSpaceSegs.lists[0] = block;  // as a load hands it over
  EXPECT_EQ(updateThreadedDataPointers(nullptr, 1000), 1);
  for (int i = 0; i <= exactFreeLists; i++) EXPECT_EQ(oldSpaceSegs.lists[i], heads[i]) << i;
  // Lists of a damaged image that run in a circle end the walk instead of
  // looping (an exact list, then the tree's larger link).
  uint32_t *three = (uint32_t *)(uintptr_t)heads[3], *tree = (uint32_t *)(uintptr_t)heads[0];
  uint32_t saved = three[0];
  three[0] = heads[3];
  oldSpaceSegs.lists[0] = block;
  EXPECT_EQ(updateThreadedDataPointers(nullptr, 1000), 0);
  three[0] = saved;
  uint32_t larger = tree[ftLarger];
  tree[ftLarger] = heads[0];
  oldSpaceSegs.lists[0] = block;
  EXPECT_EQ(updateThreadedDataPointers(nullptr, 1000), 0);
  tree[ftLarger] = larger;
  oldSpaceSegs.lists[0] = block;
  EXPECT_EQ(updateThreadedDataPointers(nullptr, 1000), 1);
}

}  // namespace

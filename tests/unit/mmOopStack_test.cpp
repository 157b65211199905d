// Oop stacks: segments, spares, and the resumable walk that removes entries.
#include <vector>

#include "heapFixture.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"

namespace {

class OopStack : public HeapTest {
 protected:
  Oop stack = 0;
  void SetUp() override {
    HeapTest::SetUp();
    stack = createOopStack();
    ASSERT_NE(stack, 0u);
  }
  void TearDown() override {
    // The stack is released while the fixture's heap is still up, so this has to come before the
    // base tear-down.
    releaseOopStack(&stack);
    HeapTest::TearDown();
  }
  void pushMany(int n) {
    // Each call starts again from 0, so two calls leave repeated values on the stack. A failed
    // assertion here returns from this helper, not from the test that called it.
    for (int i = 0; i < n; i++) ASSERT_TRUE(pushOopStack(&stack, smallIntegerOop(i)));
  }
  // The total counts the room in spare segments too, so this gives the segments held, not the
  // segments in use.
  uint32_t segments() { return totalEntriesInOopStack(stack) / oopStackSegEntries; }
};

// The callbacks below append to this shared list in visiting order, so a test clears it before the
// walk it wants to check. A callback answers 1 to keep an entry and 0 to have it removed.
std::vector<Oop> visited;
int keepAll(Oop e, int *) {
  visited.push_back(e);
  return 1;
}
int dropAll(Oop e, int *) {
  visited.push_back(e);
  return 0;
}
int dropOdd(Oop e, int *) {
  visited.push_back(e);
  return smallIntegerValue(e) % 2 == 0;
}
int dropFive(Oop e, int *) {
  visited.push_back(e);
  return e != smallIntegerOop(5);
}
std::vector<Oop> dropped;
void noteDrop(Oop e) { dropped.push_back(e); }

TEST_F(OopStack, SegmentsAndSpares) {
  EXPECT_EQ(totalEntriesInOopStack(stack), 1000u);
  EXPECT_EQ(liveEntriesInOopStack(stack), 0u);
  EXPECT_EQ(popOopStack(&stack), 0u);
  pushMany(1000);
  EXPECT_EQ(segments(), 1u);
  pushMany(1);  // the 1001st allocates a second segment
  EXPECT_EQ(segments(), 2u);
  Oop second = stack;
  // The 1001st entry came from a second pushMany() call, which began again at 0.
  EXPECT_EQ(popOopStack(&stack), smallIntegerOop(0));
  EXPECT_NE(stack, second);  // back below 1000: the second is a spare
  EXPECT_EQ(popOopStack(&stack), smallIntegerOop(999));
  uint32_t headers = otEntriesUsedInOldSpace();
  pushMany(2);  // past 1000 again: the spare is reused
  EXPECT_EQ(stack, second);
  EXPECT_EQ(otEntriesUsedInOldSpace(), headers);
  EXPECT_EQ(liveEntriesInOopStack(stack), 1001u);
  EXPECT_TRUE(objIsOopStackSeg(stack, second));
  EXPECT_TRUE(oopOnOopStack(smallIntegerOop(1), stack));
  EXPECT_TRUE(oopOnOopStack(second, stack));  // link words match too
  EXPECT_FALSE(oopOnOopStack(smallIntegerOop(5000), stack));
}

TEST_F(OopStack, WalkRemovingEverythingLeavesAnEmptyBottomTop) {
  pushMany(2500);
  Oop bottom = oopStackSeg(stack)->next;  // the ring: bottom, middle, top
  // 2500 entries fill three segments, and two steps back from the top lead through the middle one
  // to the bottom.
  bottom = oopStackSeg(oopStackSeg(stack)->prev)->prev;
  visited.clear();
  dropped.clear();
  int done, stop;
  uint32_t count = 0;
  incEnumOopStackNBL(&stack, dropAll, noteDrop, 0, noStepLimit, &done, &stop, &count);
  EXPECT_TRUE(done);
  EXPECT_EQ(count, 2500u);
  EXPECT_EQ(dropped.size(), 2500u);
  EXPECT_EQ(liveEntriesInOopStack(stack), 0u);
  EXPECT_EQ(stack, bottom);
}

TEST_F(OopStack, RemovalMovesTheLastEntryIntoTheHole) {
  pushMany(10);
  visited.clear();
  dropped.clear();
  enumOopStack(&stack, dropFive, noteDrop);
  ASSERT_EQ(dropped, std::vector<Oop>{smallIntegerOop(5)});
  // 9 took 5's place and was visited next.
  std::vector<Oop> expected;
  // After the removal the walk looks at index 5 again instead of going on to 6. Nine entries are
  // left by then, so it ends at index 8.
  for (int i : {0, 1, 2, 3, 4, 5, 9, 6, 7, 8}) expected.push_back(smallIntegerOop(i));
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(oopStackSeg(stack)->entries[5], smallIntegerOop(9));
  EXPECT_EQ(liveEntriesInOopStack(stack), 9u);
}

TEST_F(OopStack, ResumedWalkVisitsEachEntryOnce) {
  pushMany(2300);
  // The limits include one on each side of the 1000-entry segment size. A limit of 1 needs about
  // 2300 calls, so the bound of 5000 stops only a walk that never finishes.
  for (uint32_t limit : {1u, 7u, 999u, 1000u, 1001u}) {
    visited.clear();
    uint32_t position = 0, count = 0;
    int done = 0, stop;
    for (int calls = 0; !done && calls < 5000; calls++)
      position = incEnumOopStackNBL(&stack, keepAll, noteDrop, position, limit, &done, &stop, &count);
    EXPECT_TRUE(done) << limit;
    std::vector<Oop> sorted = visited;
    std::sort(sorted.begin(), sorted.end());
    // Once sorted, duplicates would be neighbours and unique() would answer an earlier end. With
    // the size check this means each of the 2300 was seen exactly once.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << limit;
    EXPECT_EQ(visited.size(), 2300u) << limit;
    EXPECT_EQ(count, 2300u) << limit;
  }
  // Removing as it goes, in small steps.
  visited.clear();
  dropped.clear();
  uint32_t position = 0, count = 0;
  int done = 0, stop;
  while (!done) position = incEnumOopStackNBL(&stack, dropOdd, noteDrop, position, 13, &done, &stop, &count);
  // The values run from 0 to 2299, so half of them are odd.
  EXPECT_EQ(dropped.size(), 1150u);
  EXPECT_EQ(liveEntriesInOopStack(stack), 1150u);
}

TEST_F(OopStack, ShrinkEmptyAndRelease) {
  pushMany(3500);
  for (int i = 0; i < 3000; i++) popOopStack(&stack);
  // 3500 entries needed four segments. The 500 that remain fit in one, but the others stay as
  // spares until the stack is shrunk.
  EXPECT_EQ(segments(), 4u);
  shrinkOopStack(&stack);
  EXPECT_EQ(segments(), 1u);
  EXPECT_EQ(liveEntriesInOopStack(stack), 500u);
  pushMany(1500);
  // A callback that answers 1 does not save an entry here: the 2000 entries in two segments must
  // still end as none in one.
  emptyOopStack(&stack, keepAll, noteDrop);
  EXPECT_EQ(segments(), 1u);
  EXPECT_EQ(liveEntriesInOopStack(stack), 0u);
  Oop other = createOopStack();
  releaseOopStack(&other);
  EXPECT_EQ(other, 0u);
  releaseOopStack(&other);  // nothing when already released
}

}  // namespace

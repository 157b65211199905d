// The store check, row by row, and the rt's soft limit, growth and overflow.
#include <unistd.h>

#include "heapFixture.h"
#include "mman/mmIncGC.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "stack/vmRequests.h"

namespace {

class StoreCheck : public HeapTest {
 protected:
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.perm = 4096;
    return s;
  }
  Oop array() { return sysOop(arrayClassX); }
  // The holders have two slots, so a test can store the same value twice without overwriting the
  // first store.
  ObjectHeader *newObj() { return allocInNewSpace(array(), 0, 8, flagsPointers, nilOop()); }
  ObjectHeader *oldObj() { return allocInOldSpace(array(), 0, 8, flagsPointers, nilOop(), 0); }
  // Perm holders of a perm class, so that they refer to no old object.
  Oop permClass = 0;
  ObjectHeader *permObj() {
    if (!permClass) {
      ObjectHeader *c = bootAllocPerm(smallIntegerOop(0), 16, flagsPointers, smallIntegerOop(0));
      // The class is its own class. Together with its small integer slots, this keeps it free of
      // references to old space. It is made on first use and kept in permClass, so later holders
      // in the same test share it.
      c->classWord = oopOf(c);
      slotsOf(c)[classFormatSlot] = smallIntegerOop(cfPointers | 2);
      permClass = oopOf(c);
    }
    return bootAllocPerm(permClass, 8, flagsPointers, smallIntegerOop(0));
  }
};

enum Space { sNew, sOld, sPerm, sSmallInteger, sCharacter };

TEST_F(StoreCheck, EveryRow) {
  // The first five fields set up a store and the last three say what it must cause. A new value
  // puts an old or perm holder in the rt, and an old value puts a perm holder in the oldRt. While
  // marking, storing an unmarked old value into a marked holder marks the value. Small integers
  // and characters cause none of this.
  struct Row {
    Space holder, value;
    bool marking, holderMarked, valueMarked;
    bool inRt, inOldRt, valueGetsMarked;
  } rows[] = {
      {sNew, sNew, false, false, false, false, false, false},
      {sNew, sOld, false, false, false, false, false, false},
      {sOld, sSmallInteger, false, false, false, false, false, false},
      {sOld, sCharacter, false, false, false, false, false, false},
      {sPerm, sSmallInteger, false, false, false, false, false, false},
      {sOld, sNew, false, false, false, true, false, false},
      {sPerm, sNew, false, false, false, true, false, false},
      {sOld, sOld, false, false, false, false, false, false},
      {sOld, sPerm, false, false, false, false, false, false},
      {sPerm, sOld, false, false, false, false, true, false},
      {sPerm, sPerm, false, false, false, false, false, false},
      {sOld, sOld, true, true, false, false, false, true},
      {sOld, sOld, true, false, false, false, false, false},
      {sOld, sOld, true, true, true, false, false, false},
      {sOld, sOld, false, true, false, false, false, false},
      {sPerm, sOld, true, true, false, false, true, true},
      {sOld, sNew, true, true, false, true, false, false},
  };
  int i = 0;
  for (const Row &r : rows) {
    auto make = [&](Space s) -> Oop {
      switch (s) {
        case sNew: return oopOf(newObj());
        case sOld: return oopOf(oldObj());
        case sPerm: return oopOf(permObj());
        case sSmallInteger: return smallIntegerOop(42);
        case sCharacter: return characterOop(65);
      }
      return 0;
    };
    ObjectHeader *holder = hdr(make(r.holder));
    Oop value = make(r.value);
    ASSERT_NE(oopOf(holder), 0u);
    if (r.holderMarked) holder->flags |= fMarked;
    if (!isImmediate(value) && r.valueMarked) hdr(value)->flags |= fMarked;
    // This is read before the store, because a value that already carries the mark, as a perm
    // object may, says nothing about whether the store set it.
    bool valueWasMarked = !isImmediate(value) && isMarked(hdr(value));
    currentIncGCState = r.marking ? incMarking : incResting;
    uint32_t rtEnd = rt.end, oldRtLive = liveEntriesInOopStack(oldRtOop);
    storeSlot(holder, 0, value, "test", i);
    EXPECT_EQ(isInRt(holder), r.inRt) << "row " << i;
    // One rt entry is 4 bytes, so growth by 4 means that the holder was appended once.
    EXPECT_EQ(rt.end - rtEnd, r.inRt ? 4u : 0u) << "row " << i;
    EXPECT_EQ(isInOldRt(holder), r.inOldRt) << "row " << i;
    EXPECT_EQ(liveEntriesInOopStack(oldRtOop) - oldRtLive, r.inOldRt ? 1u : 0u) << "row " << i;
    if (!isImmediate(value) && !valueWasMarked) {
      EXPECT_EQ(isMarked(hdr(value)), r.valueGetsMarked) << "row " << i;
    }
    // The same store again changes nothing.
    rtEnd = rt.end;
    oldRtLive = liveEntriesInOopStack(oldRtOop);
    // The second store goes to the other slot of the same holder. It is registered by now, so
    // neither table may grow.
    storeSlot(holder, 1, value, "test", i);
    EXPECT_EQ(rt.end, rtEnd) << "row " << i;
    EXPECT_EQ(liveEntriesInOopStack(oldRtOop), oldRtLive) << "row " << i;
    currentIncGCState = incResting;
    // Marks made for this row are taken off old objects so that they do not reach the next one.
    // Perm objects are left alone.
    if (!isPermObj(holder) && !isNewObj(holder)) holder->flags &= ~fMarked;
    if (!isImmediate(value) && !isPermAddress(value) && !isNewAddress(value)) hdr(value)->flags &= ~fMarked;
    i++;
  }
}

TEST_F(StoreCheck, ADistinctHolderIsAppended) {
  ObjectHeader *a = oldObj(), *b = oldObj();
  Oop v = oopOf(newObj());
  storeSlot(a, 0, v, "test", 1);
  storeSlot(b, 0, v, "test", 2);
  // The answer is the entry's position counted from 1, not just a truth value, so it also shows
  // that the holders were appended in store order.
  EXPECT_EQ(objReallyInRt(a), 1);
  EXPECT_EQ(objReallyInRt(b), 2);
  EXPECT_TRUE(objReallyInOldRt(a) == 0);
}

class RtLimits : public HeapTest {
 protected:
  ObjectHeader *registerFresh() {
    // The fill is a young point, so allocating the old array registers it by itself and adds one
    // entry to the rt.
    ObjectHeader *h = allocInOldSpace(sysOop(arrayClassX), 0, 4, flagsPointers, oopOf(allocFSObj(sysOop(pointClassX))), 0);
    return h;
  }
  void fillToSoftLimit() {
    while (rt.end < rt.softLimit) ASSERT_NE(registerFresh(), nullptr);
  }
};

TEST_F(RtLimits, SoftLimitWarnsOnceWhenTheTableOutgrowsPastSpace) {
  struct Case {
    uint32_t pastWords;
    int scavenging;
    bool request;
  } cases[] = {{15360, 0, false}, {999, 0, true}, {1000, 0, false}, {999, 1, false}};
  for (const Case &c : cases) {
    ASSERT_TRUE(bootObjectMemory());
    uint32_t savedEnd = pastSpace.end;
    // Moving the end of past space sets its size for the case. The table has 1000 slots, so 999
    // words make it the larger of the two and 1000 words do not.
    pastSpace.end = pastSpace.start + c.pastWords * 4;
    EXPECT_EQ(rt.softLimit, rt.limit - 40);  // 1000 slots: limit minus 10 slots
    fillToSoftLimit();
    EXPECT_EQ(rt.end, rt.limit - 40);
    EXPECT_FALSE(isRequested(reqScavenge));
    scavengeInProgress = c.scavenging;
    ASSERT_NE(registerFresh(), nullptr);
    // Raising the soft limit to the real one is what keeps the warning from coming again with the
    // next entry.
    EXPECT_EQ(rt.softLimit, rt.limit);
    // In the last case the table is larger than past space but a scavenge is already running. No
    // new one is requested, yet the tenuring flag is still set.
    EXPECT_EQ(isRequested(reqScavenge), c.request) << c.pastWords;
    EXPECT_EQ(tenureToShrinkRememberedTable, c.pastWords < 1000) << c.pastWords;
    scavengeInProgress = 0;
    pastSpace.end = savedEnd;
    EXPECT_EQ(heapProblems(), "");
    releaseBootMemory();
  }
  // The loop released its memory in its last round, so one more boot leaves the fixture something
  // to tear down.
  ASSERT_TRUE(bootObjectMemory());
}

TEST_F(RtLimits, SoftLimitRule) {
  // With a tenth of the capacity already past limit - 10 slots, the soft
  // limit is the limit itself.
  uint32_t end = rt.end;
  rt.end = rt.limit - 40 - 100 * 4;
  setRtSoftLimit();
  EXPECT_EQ(rt.softLimit, rt.limit);
  // From this end there are 101 slots up to the warning point, one more than a tenth of the 1000,
  // so the lower limit applies.
  rt.end = rt.limit - 40 - 101 * 4;
  setRtSoftLimit();
  EXPECT_EQ(rt.softLimit, rt.limit - 40);
  rt.end = end;
  setRtSoftLimit();
}

TEST_F(RtLimits, GrowsBy5000AndShrinksBack) {
  std::vector<Oop> entries;
  while (rt.end < rt.limit) {
    ObjectHeader *h = registerFresh();
    ASSERT_NE(h, nullptr);
    entries.push_back(oopOf(h));
  }
  // The table is full at 1000, so this entry forces the growth to 6000. The loop after it checks
  // that the older entries kept their places.
  entries.push_back(oopOf(registerFresh()));
  EXPECT_EQ((rt.limit - rt.base) / 4, 6000u);
  for (size_t i = 0; i < entries.size(); i++) ASSERT_EQ(((Oop *)(uintptr_t)rt.base)[i], entries[i]);
  EXPECT_EQ(rt.softLimit, rt.limit - 40);
  shrinkRt();
  EXPECT_EQ((rt.limit - rt.base) / 4, 6000u);  // 4999 free: nothing to shrink
  // Most entries go away (a collection's compaction keeps the marked ones),
  // and the table shrinks back to 5000 free slots.
  for (size_t i = 0; i < 100; i++) hdr(entries[i])->flags |= fMarked;
  noPermCompactRt();
  for (size_t i = 0; i < entries.size(); i++) {
    hdr(entries[i])->flags &= ~fMarked;
    // A holder dropped from the table must not go on referring to its young point, so the slot is
    // overwritten directly.
    if (i >= 100) slotsOf(hdr(entries[i]))[0] = nilOop();
  }
  for (Oop *p = (Oop *)(uintptr_t)rt.base; p < (Oop *)(uintptr_t)rt.end; p++)
    if (!isInRt(hdr(*p))) slotsOf(hdr(*p))[0] = nilOop();
  EXPECT_EQ(rt.end - rt.base, 100u * 4);
  shrinkRt();
  // The 100 kept entries and 5000 free slots make the 5100 checked next.
  EXPECT_EQ((rt.limit - rt.end) / 4, 5000u);
  EXPECT_EQ((rt.limit - rt.base) / 4, 5100u);
  EXPECT_EQ(rt.softLimit, rt.limit - 40);
}

TEST_F(RtLimits, PrintsItsUsage) {
  char buffer[200] = {};
  FILE *f = fmemopen(buffer, sizeof buffer, "w");
  printRtUsageTo(f);
  fclose(f);
  char expected[200];
  // The 990 is the soft limit and the 1000 the capacity, both counted in entries.
  snprintf(expected, sizeof expected, "\t0 [FSS (unused): 0, FFS: %u, WT: 990] 1000 @ 0x%x\n", (rt.end - rt.base) / 4,
           rt.base);
  EXPECT_STREQ(buffer, expected);
  f = fmemopen(buffer, sizeof buffer, "w");
  Oop saved = oldRtOop;
  oldRtOop = 0;
  printOldRtUsageTo(f);
  // With no oldRt to search, the answer is 1, so a missing table is not reported as a missing
  // entry.
  EXPECT_EQ(objReallyInOldRt(hdr(nilOop())), 1);
  oldRtOop = saved;
  fclose(f);
  EXPECT_STREQ(buffer, "no oldRt");
}

// Leaves no room anywhere in old space.
void exhaustOldSpace() {
  // The current state is saved to the segments, changed there and loaded again. Without the
  // reload, allocation would go on with the dataTop it had before.
  saveOldSpace();
  // This moves dataTop up to the lowest header in use, which leaves a gap of zero words.
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) s->dataTop = s->tableLowMark + headerBytes;
  loadOldSpace();
  resetThreadedData();
}

TEST_F(RtLimits, FullTableWithoutOldSpaceAnswers0) {
  std::vector<ObjectHeader *> holders;
  // The holders are made in advance because old space will have no room later. Their nil fill
  // keeps them out of the rt, and 1200 are more than its 1000 slots.
  for (int i = 0; i < 1200; i++) holders.push_back(allocInOldSpace(sysOop(arrayClassX), 0, 4, flagsPointers, nilOop(), 0));
  Oop v = oopOf(allocFSObj(sysOop(pointClassX)));
  size_t i = 0;
  while (rt.end < rt.limit) storeSlot(holders[i++], 0, v, "test", 0);
  exhaustOldSpace();
  // The table cannot grow, so registration answers 0 and must leave the holder looking
  // unregistered. The store check that may not fail fatally reports the same 0.
  EXPECT_EQ(registerInRt(holders[i]), 0);
  EXPECT_FALSE(isInRt(holders[i]));
  EXPECT_EQ(storeCheckNoFail(holders[i], v), 0);
  for (; i < holders.size(); i++) slotsOf(holders[i])[0] = nilOop();
}

TEST_F(RtLimits, OverflowIsFatal) {
  ObjectHeader *holder = allocInOldSpace(sysOop(arrayClassX), 0, 4, flagsPointers, nilOop(), 0);
  Oop v = oopOf(allocFSObj(sysOop(pointClassX)));
  auto overflow = [&] {
    // The death test matches what the child process writes to stderr, so stdout is sent there too.
    dup2(2, 1);
    while (rt.end < rt.limit) registerFresh();
    exhaustOldSpace();
    storeSlot(holder, 0, v, "src/mman/test", 77);
  };
  // The message opens with the file and line that were passed to storeSlot(), which is how the
  // failing store can be found. The overflow happens in a child process, so this one keeps its
  // heap.
  EXPECT_EXIT(overflow(), testing::ExitedWithCode(8), "src/mman/test:77\nFatal error.\nRemembered table overflow.");
}

}  // namespace

// Old-space odds and ends of the collectors: the incremental sweep and
// unmark steps, the test for references to old space, the segment printer
// and the memory statistics primitive (326).
#include <gtest/gtest.h>

#include <set>

#include <unistd.h>

#include "ext/exPrimUtil.h"
#include "mman/mmCompact.h"
#include "mman/mmGlobalGC.h"
#include "mman/mmRt.h"
#include "primHarness.h"
#include "scavengeFixture.h"
#include "stack/vmRequests.h"

namespace {

using OldSpaceSteps = HeapTest;

TEST_F(OldSpaceSteps, ASweepFreesTheUnmarkedAndUnmarksTheRest) {
  // Mark everything as a finished marking would, then leave some dead.
  std::vector<ObjectHeader *> dead, live;
  for (int i = 0; i < 30; i++) (i % 3 ? live : dead).push_back(oldArray(3));
  // More headers than one step covers.
  for (int i = 0; i < 9000; i++) live.push_back(oldArray(0));
  ObjectHeader *deadInRt = oldArray(1);
  put(deadInRt, 0, oopOf(newNode({})));
  saveOldSpace();
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    for (uint32_t a = s->tableLowMark + headerBytes; a <= s->highestHeader; a += headerBytes)
      if (hdr(a)->classWord) hdr(a)->flags |= fMarked;
  for (ObjectHeader *h : dead) h->flags &= ~fMarked;
  deadInRt->flags &= ~fMarked;
  uint32_t freeHeaders = oldSpaceSegs.freeHeaderCount, freeWords = oldSpaceSegs.freeWords;

  saveOtBaseAfterIncMark();
  EXPECT_NE(incSweepCursor, 0xffffffffu);
  // A header budget of one stops after the first step.
  EXPECT_EQ(incSweepOldSpace(0, 1, 0xffffffff), 0);
  while (!incSweepOldSpace(0, 0xffffffff, 0xffffffff)) {
  }
  EXPECT_EQ(incSweepCursor, 0xffffffffu);
  EXPECT_EQ(incSweepCounts.objectsFreed, dead.size() + 1);
  EXPECT_EQ(incSweepCounts.bytesFreed, 12u * dead.size() + 4);
  EXPECT_EQ(oldSpaceSegs.freeHeaderCount, freeHeaders + dead.size());
  EXPECT_EQ(oldSpaceSegs.freeWords, freeWords + 3 * dead.size() + 1);
  for (ObjectHeader *h : live) EXPECT_FALSE(isMarked(h));
  // Still in the rt: an empty ByteArray until the next scavenge drops it.
  EXPECT_EQ(deadInRt->classWord, sysOop(byteArrayClassX));
  EXPECT_EQ(byteSize(deadInRt), 0u);
  scavengeNewSpace();
  EXPECT_EQ(heapProblems(), "");
}

// A size word damaged at run time, reaching past its segment, stops the
// compaction with a report instead of moving words that are not the object's.
TEST_F(OldSpaceSteps, CompactionRefusesAChunkReachingPastItsSegment) {
  ObjectHeader *big = allocInOldSpace(sysOop(byteArrayClassX), 0, 3000, flagsBytes, 0, 1);
  ASSERT_NE(big, nullptr);
  bodyOf(big)[-1] = 0x7FFFFFF0;
  EXPECT_EXIT(
      {
        dup2(2, 1);
        compact();
      },
      testing::ExitedWithCode(9), "the chunk at 0x[0-9a-f]+ has no owner, no size tag or a size beyond its segment");
  bodyOf(big)[-1] = 3000;  // the damage was the child's; the heap is whole again
}

TEST_F(OldSpaceSteps, AnUnmarkPassClearsEveryMarkAndServesRequestsWhenAsked) {
  for (int i = 0; i < 20; i++) oldArray(2)->flags |= fMarked;
  for (int i = 0; i < 9000; i++) oldArray(0);
  prepareToUnmarkOldSpace();
  EXPECT_EQ(incUnmarkOldSpace(1, 0xffffffff), 1);
  EXPECT_EQ(incSweepCounts.unmarked, 20u);
  saveOldSpace();
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    for (uint32_t a = s->tableLowMark + headerBytes; a <= s->highestHeader; a += headerBytes)
      EXPECT_FALSE(isMarked(hdr(a)));
  // A pending process switch ends an interruptible step early.
  prepareToUnmarkOldSpace();
  setRequest(reqProcessSwitch);
  setRequest(reqInput);
  EXPECT_EQ(incUnmarkOldSpace(1, 0xffffffff), 0);
  clearRequest(reqProcessSwitch);
}

TEST_F(OldSpaceSteps, ReferringToOldSpace) {
  ObjectHeader *onlyLast = allocInNewSpace(sysOop(arrayClassX), 0, 16, flagsPointers, nilOop());
  ObjectHeader *noneOld = allocInNewSpace(sysOop(arrayClassX), 0, 16, flagsPointers, smallIntegerOop(1));
  // nil is old in a boot memory; a new filler keeps the slots away from it.
  EXPECT_EQ(objPointsToOldSpace(noneOld), 1) << "its class is old";
  noneOld->classWord = oopOf(newArray(0));
  EXPECT_EQ(objPointsToOldSpace(noneOld), 0);
  onlyLast->classWord = noneOld->classWord;
  for (int i = 0; i < 3; i++) slotsOf(onlyLast)[i] = smallIntegerOop(i);
  slotsOf(onlyLast)[3] = oopOf(oldArray(1));
  EXPECT_EQ(objPointsToOldSpace(onlyLast), 1);
  EXPECT_EQ(objPointsToOldSpace(oldArray(0)), 1) << "an old class";
  noneOld->classWord = onlyLast->classWord = sysOop(arrayClassX);
}

TEST_F(OldSpaceSteps, TheSegmentPrinter) {
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  printOldSpaceSegmentsTo(f);
  fclose(f);
  std::string s(text);
  free(text);
  char head[128];
  snprintf(head, sizeof head, "current 0x%lx first 0x%lx last 0x%lx\n", (unsigned long)(uintptr_t)oldSpaceSegs.current,
           (unsigned long)(uintptr_t)oldSpaceSegs.first, (unsigned long)(uintptr_t)oldSpaceSegs.last);
  EXPECT_EQ(s.substr(0, strlen(head)), head);
  size_t segs = 0;
  for (size_t at = s.find("seg 0x"); at != std::string::npos; at = s.find("seg 0x", at + 1)) segs++;
  EXPECT_EQ(segs, numOldSpaceSegs());
  EXPECT_NE(s.find("\tbyte size: "), std::string::npos);
}

// ---- Primitive 326.

class Statistics : public HeapTest {
 protected:
  Oop statsClass(uint32_t named, uint32_t extra = cfIndexable) {
    return bootMakeClass("Stats", bootClasses.object, cfPointers | extra | named);
  }
  Oop slot(Oop stats, uint32_t i) { return slotsOf(hdr(stats))[i]; }
};

TEST_F(Statistics, TheNamedFiguresAndThePerSegmentEntries) {
  ASSERT_TRUE(growFixedSpace(3000));
  Oop cls = statsClass(62);
  oldSpaceCounters.bumpAllocs = 7;
  PrimOutcome out = callPrimitive(326, cls, {falseOop()});
  ASSERT_FALSE(out.failed);
  Oop s = out.value;
  uint32_t oldSegs = numOldSpaceSegs(), fixedSegs = numFixedSpaceSegs();
  ASSERT_GE(fixedSegs, 2u);
  EXPECT_EQ(slotCount(hdr(s)), 62 + 3 * oldSegs + 3 * fixedSegs) << "three entries per fixed segment, no slot 62";
  struct {
    uint32_t slot;
    Oop value;
  } expected[] = {
      {0, smallIntegerOop(12)},
      {1, smallIntegerOop(4)},
      {2, smallIntegerOop(4)},
      {3, smallIntegerOop((int32_t)((rt.limit - rt.base) / 4))},
      {5, smallIntegerOop((int32_t)(eden.end - eden.begin))},
      {15, smallIntegerOop(20)},
      {19, smallIntegerOop(7)},
      {23, characterOop('r')},
      {39, smallIntegerOop(0)},
      {43, smallIntegerOop((int32_t)oldSegs)},
      {56, smallIntegerOop((int32_t)fixedSegs)},
      {60, smallIntegerOop(20)},
      {61, nilOop()},
  };
  for (const auto &e : expected) EXPECT_EQ(slot(s, e.slot), e.value) << e.slot;
  // The old segments' entries add up to the totals.
  int64_t bytes = 0, headers = 0, data = 0;
  for (uint32_t k = 0; k < oldSegs; k++) {
    bytes += smallIntegerValue(slot(s, 62 + 3 * k));
    headers += smallIntegerValue(slot(s, 63 + 3 * k));
    data += smallIntegerValue(slot(s, 64 + 3 * k));
  }
  EXPECT_EQ(smallIntegerOop((int32_t)bytes), slot(s, 40));
  EXPECT_EQ(smallIntegerOop((int32_t)headers), slot(s, 41));
  EXPECT_EQ(smallIntegerOop((int32_t)data), slot(s, 42));
  EXPECT_EQ(headers, (int64_t)otEntriesUsedInOldSpace());

  // With true the four allocation counters start again.
  out = callPrimitive(326, statsClass(62), {trueOop()});
  EXPECT_EQ(slot(out.value, 19), smallIntegerOop(0));
  EXPECT_EQ(oldSpaceCounters.bumpAllocs, 0u);
}

TEST_F(Statistics, AWiderClassGetsTheLaterFigures) {
  ASSERT_TRUE(growFixedSpace(3000));
  numMarkStackOverflows = 5;
  numWeakObjectListOverflows = 6;
  PrimOutcome out = callPrimitive(326, statsClass(70), {falseOop()});
  ASSERT_FALSE(out.failed);
  Oop s = out.value;
  uint32_t oldSegs = numOldSpaceSegs(), fixedSegs = numFixedSpaceSegs();
  EXPECT_EQ(slotCount(hdr(s)), 70 + 3 * oldSegs + 4 * fixedSegs);
  int32_t largestGap = 0;
  saveOldSpace();
  for (OldSegment *g = oldSpaceSegs.first; g; g = g->next) largestGap = std::max(largestGap, 4 * segmentGapWords(g));
  EXPECT_GE(smallIntegerValue(slot(s, 62)), largestGap);
  EXPECT_EQ(slot(s, 64), smallIntegerOop(5));
  EXPECT_EQ(slot(s, 65), smallIntegerOop(6));
  EXPECT_EQ(slot(s, 69), nilOop());
  // The fourth entry of a fixed segment: its largest free block.
  uint32_t firstFixed = 70 + 3 * oldSegs;
  EXPECT_GT(smallIntegerValue(slot(s, firstFixed + 3)), 0);
}

TEST_F(Statistics, RefusedReceiversAndArguments) {
  // Shaped like a class but none: an Array with a format in its third slot,
  // and a class below SmallInteger (its instances would be heap objects
  // running methods made for tagged receivers).
  Oop fake = oopOf(allocVSObj(sysOop(arrayClassX), 3));
  slotsOf(hdr(fake))[classFormatSlot] = smallIntegerOop(cfPointers | cfIndexable | 62);
  Oop belowSmallInteger = bootMakeClass("Evil", sysOop(smallIntegerClassX), cfPointers | cfIndexable | 62);
  struct {
    const char *name;
    Oop receiver, argument;
    int kind;
  } cases[] = {
      {"61 named slots", statsClass(61), trueOop(), pfWrongClass},
      {"not indexable", statsClass(64, 0), trueOop(), pfWrongClass},
      {"a SmallInteger", smallIntegerOop(3), trueOop(), pfWrongClass},
      {"a class-like Array", fake, trueOop(), pfWrongClass},
      {"a class below SmallInteger", belowSmallInteger, trueOop(), pfWrongClass},
      {"nil as argument", statsClass(62), nilOop(), pfBadArgument},
  };
  for (const auto &c : cases) {
    PrimOutcome out = callPrimitive(326, c.receiver, {c.argument});
    EXPECT_TRUE(out.failed) << c.name;
    EXPECT_EQ(out.value, PrimitiveErrorCodes(c.kind)) << c.name;
  }
}

}  // namespace

// Fixed space: block sizes with their two zero bytes, the tail rule, growth
// and its steps, shrinking (also by a global sweep) and the switch of the
// current segment, bodies that never move and bodies moved in, the
// primitives, and the block-table checker after every case.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "blockFixture.h"
#include "ext/exConvert.h"
#include "heapFixture.h"
#include "mman/mmRegistry.h"
#include "primHarness.h"
#include "stack/vmRequests.h"

namespace {

constexpr uint32_t areaWords = 1000;

class FixedSpaceTest : public HeapTest {
 protected:
  SpaceSizes sizes() override {
    SpaceSizes s;
    s.fixed = areaWords;
    return s;
  }
  Oop byteArray() { return sysOop(byteArrayClassX); }
  ObjectHeader *fixed(uint32_t bytes, Oop fill = noFill) { return allocInFixedSpace(byteArray(), bytes, flagsBytes, fill); }
  // The body size whose block has exactly w words.
  static uint32_t bytesFor(uint32_t w) { return 4 * w - 9; }
  BlockTableEntry *blockOf(ObjectHeader *h) {
    saveFixedSpace();
    for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next)
      if (BlockTableEntry *e = btOwnedBy(s == fixedSpaceSegs.current ? &fixedSpace.table : &s->table, oopOf(h)))
        return e;
    return nullptr;
  }
  // Fills the free part of the current segment with a pattern, so that
  // nothing is zero by chance.
  void scribbleOverCurrentSegment() {
    for (BlockTableEntry *e = fixedSpace.table.head; e; e = e->next)
      if (!e->owner) memset((void *)(uintptr_t)e->data, 0xaa, e->size * 4);
  }
};

TEST_F(FixedSpaceTest, BlocksHoldSizeWordBodyAndTwoZeroBytes) {
  EXPECT_EQ(numFixedSpaceSegs(), 1u);
  EXPECT_EQ(fixedSpace.table.freeWords, areaWords - entryWords);
  scribbleOverCurrentSegment();
  const struct {
    uint32_t bytes, words;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 3}, {6, 3}, {7, 4}, {2016, 506}};
  for (auto c : cases) {
    ObjectHeader *h = fixed(c.bytes);
    ASSERT_NE(h, nullptr) << c.bytes;
    EXPECT_TRUE(isNewObj(h));
    EXPECT_EQ(sizeCode(h), sizeCodeFixed);
    EXPECT_EQ(byteSize(h), c.bytes);
    EXPECT_EQ(blockOf(h)->size, c.words) << c.bytes;
    EXPECT_EQ(bytesOf(h)[c.bytes], 0) << c.bytes;
    EXPECT_EQ(bytesOf(h)[c.bytes + 1], 0) << c.bytes;
    if (c.bytes) {
      EXPECT_EQ(bytesOf(h)[c.bytes - 1], 0xaa) << "no fill asked for";
    }
  }
  ObjectHeader *zeroed = fixed(5, 0);
  EXPECT_EQ(memcmp(bytesOf(zeroed), "\0\0\0\0\0\0\0", 7), 0);
  EXPECT_EQ(allocInFixedSpace(sysOop(arrayClassX), 8, flagsPointers, nilOop()), nullptr);
  EXPECT_EQ(allocVSObjInFixedSpace(sysOop(arrayClassX), 2), nullptr);
  EXPECT_EQ(allocVSObjInFixedSpace(byteArray(), maxIndexedCount + 1), nullptr);
  EXPECT_EQ(fixed(0xfffffffe), nullptr);  // no block size wraps round
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(FixedSpaceTest, TheTailKeepsAWordBeyondANewEntry) {
  uint32_t tail = areaWords - entryWords;
  EXPECT_EQ(fixed(bytesFor(tail - 5)), nullptr);  // w + 5: no
  EXPECT_FALSE(isRequested(reqCompactLargeSpace));
  ObjectHeader *h = fixed(bytesFor(tail - 6));  // w + 6: a free tail of 1 word
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fixedSpace.table.tail->size, 1u);
  EXPECT_EQ(fixedSpace.table.freeWords, 1u);
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(FixedSpaceTest, OnlyAnExactFitWhenTheTailCannotGiveAnEntry) {
  ObjectHeader *a = fixed(bytesFor(100));
  ObjectHeader *b = fixed(bytesFor(areaWords - 3 * entryWords - 100 - 5));  // leaves a tail of 5 words
  ASSERT_TRUE(a && b);
  EXPECT_EQ(fixedSpace.table.tail->size, 5u);
  recycleNewObj(a);
  EXPECT_EQ(fixed(bytesFor(50)), nullptr);
  ObjectHeader *c = fixed(bytesFor(100));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(blockOf(c)->size, 100u);
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(FixedSpaceTest, AllocationMovesToWhicheverSegmentHasRoom) {
  FixedSegment *first = fixedSpaceSegs.first;
  ObjectHeader *x = fixed(bytesFor(989));
  ASSERT_NE(x, nullptr);
  uint32_t xBody = x->dataPtr;
  EXPECT_EQ(fixed(bytesFor(989)), nullptr);  // no room, and nothing raised
  ASSERT_EQ(growFixedSpace(1000), 1);
  FixedSegment *second = fixedSpaceSegs.current;
  EXPECT_NE(second, first);
  EXPECT_GE((uint32_t)(uintptr_t)second, oldPermSpaceBoundary);
  EXPECT_EQ(second->mapped, 1u);
  ObjectHeader *z = fixed(bytesFor(989));
  ASSERT_NE(z, nullptr);
  EXPECT_TRUE(existsFixedSpaceSegmentFor(z->dataPtr));
  EXPECT_EQ(fixedSpaceSegs.current, second);
  EXPECT_EQ(heapProblems(), "");
  // The current segment full, the first one with a freed block of the size.
  recycleNewObj(x);
  ASSERT_NE(fixed(bytesFor(fixedSpace.table.tail->size - 6)), nullptr);
  ObjectHeader *u = fixed(bytesFor(989));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->dataPtr, xBody);
  EXPECT_EQ(fixedSpaceSegs.current, first);
  // And back to the later segment once it has room again.
  recycleNewObj(z);
  EXPECT_NE(fixed(bytesFor(989)), nullptr);
  EXPECT_EQ(fixedSpaceSegs.current, second);
  // With no room anywhere the segment that was current stays current.
  EXPECT_EQ(fixed(bytesFor(989)), nullptr);
  EXPECT_EQ(fixedSpaceSegs.current, second);
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(FixedSpaceTest, ShrinkingReleasesOnlyEmptyMappedSegmentsAndStops) {
  ASSERT_EQ(growFixedSpace(600), 1);
  ASSERT_EQ(growFixedSpace(600), 1);
  ObjectHeader *kept = fixed(40, 0);  // in the segment grown last
  FixedSegment *owning = fixedSpaceSegs.current;
  ASSERT_EQ(growFixedSpace(600), 1);
  EXPECT_EQ(numFixedSpaceSegs(), 4u);
  uint32_t released = shrinkFixedSpace(1);
  EXPECT_GE(released, 600u);
  EXPECT_EQ(numFixedSpaceSegs(), 3u);
  EXPECT_EQ(fixedSpaceSegs.current, fixedSpaceSegs.first);
  EXPECT_EQ(heapProblems(), "");
  shrinkFixedSpace(0xffffffff);
  EXPECT_EQ(numFixedSpaceSegs(), 2u);
  EXPECT_EQ(fixedSpaceSegs.first->next, owning);
  EXPECT_TRUE(existsFixedSpaceSegmentFor(kept->dataPtr));
  EXPECT_EQ(shrinkFixedSpace(0xffffffff), 0u);
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(FixedSpaceTest, GrowthOfAnySizeMakesASoundSegment) {
  EXPECT_EQ(growFixedSpace(0), 1);
  EXPECT_EQ(numFixedSpaceSegs(), 1u);
  ASSERT_EQ(growFixedSpace(1), 1);  // an area too small for a table entry would corrupt the descriptor
  EXPECT_EQ(heapProblems(), "");
  EXPECT_NE(fixed(0), nullptr);
  EXPECT_EQ(growFixedSpace(0x40000000), 0);  // more than the address space
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(FixedSpaceTest, BodiesNeverMove) {
  std::map<ObjectHeader *, std::pair<uint32_t, uint8_t>> bodies;
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 30; i++) {
      uint32_t bytes = 8 + 12 * (uint32_t)i;
      ObjectHeader *h = fixed(bytes);
      if (!h) {
        ASSERT_EQ(growFixedSpace(4000), 1);
        h = fixed(bytes);
      }
      ASSERT_NE(h, nullptr);
      uint8_t pattern = (uint8_t)(round * 30 + i);
      memset(bytesOf(h), pattern, bytes);
      bodies[h] = {h->dataPtr, pattern};
    }
    // Every third object dies in a scavenge; the rest keep their bodies.
    sweepBlocksAsAfterScavenge([&](ObjectHeader *h) {
      bool lives = (oopOf(h) / 12) % 3 != 0;
      if (!lives) bodies.erase(h);
      return lives;
    });
    ASSERT_EQ(heapProblems(), "") << round;
  }
  sweepAndCompactFixedSpace();
  EXPECT_GT(numFixedSpaceSegs(), 1u);
  for (auto &[h, body] : bodies) {
    EXPECT_EQ(h->dataPtr, body.first);
    EXPECT_EQ(bytesOf(h)[0], body.second);
    EXPECT_EQ(blockWords(h->dataPtr - 4)[0], byteSize(h));
  }
  EXPECT_EQ(occupiedFsDataSlots() > 0, !bodies.empty());
  EXPECT_EQ(heapProblems(), "");
}

// A byte object's body moves into fixed space under its own header: the
// object keeps its identity, its bytes and the two zero bytes after them;
// the body it leaves (new, old, large) goes back where it came from.
TEST_F(FixedSpaceTest, ABodyMovesUnderItsOwnHeader) {
  struct Case {
    const char *what;
    ObjectHeader *h;
  };
  const Case cases[] = {
      {"new", allocVSObj(byteArray(), 100)},
      {"new, 2016 bytes", allocVSObj(byteArray(), 2016)},
      {"old", allocInOldSpace(byteArray(), 0, 90, flagsBytes, noFill, 1)},
      {"old, 2100 bytes", allocInOldSpace(byteArray(), 0, 2100, flagsBytes, noFill, 1)},
  };
  ASSERT_EQ(growFixedSpace(4000), 1);
  for (const Case &c : cases) {
    ASSERT_NE(c.h, nullptr) << c.what;
    uint32_t bytes = byteSize(c.h);
    for (uint32_t i = 0; i < bytes; i++) bytesOf(c.h)[i] = (uint8_t)(i * 7 + 1);
    ASSERT_EQ(moveBodyToFixedSpace(c.h), 1) << c.what;
    EXPECT_EQ(sizeCode(c.h), sizeCodeFixed) << c.what;
    EXPECT_EQ(byteSize(c.h), bytes) << c.what;
    EXPECT_EQ(classOf(oopOf(c.h)), byteArray()) << c.what;
    EXPECT_NE(blockOf(c.h), nullptr) << c.what;
    bool same = true;
    for (uint32_t i = 0; i < bytes; i++) same = same && bytesOf(c.h)[i] == (uint8_t)(i * 7 + 1);
    EXPECT_TRUE(same) << c.what;
    EXPECT_EQ(bytesOf(c.h)[bytes] | bytesOf(c.h)[bytes + 1], 0) << c.what;
    uint32_t body = c.h->dataPtr;
    EXPECT_EQ(moveBodyToFixedSpace(c.h), 1) << c.what << ": already fixed";
    EXPECT_EQ(c.h->dataPtr, body) << c.what;
    EXPECT_EQ(heapProblems(), "") << c.what;
  }
  EXPECT_EQ(moveBodyToFixedSpace(allocVSObj(sysOop(arrayClassX), 2)), 0) << "pointers";
  EXPECT_EQ(heapProblems(), "");
}

// Perm data is moved by no scavenge and no ordinary collection: a body
// there is left where it is.
class FixedSpaceWithPermTest : public FixedSpaceTest {
 protected:
  SpaceSizes sizes() override {
    SpaceSizes s = FixedSpaceTest::sizes();
    s.perm = 4000;
    return s;
  }
};

TEST_F(FixedSpaceWithPermTest, APermBodyStaysWhereItIs) {
  ObjectHeader *p = allocInPermSpace(byteArray(), 0, 40, flagsBytes, 0);
  ASSERT_NE(p, nullptr);
  uint32_t body = p->dataPtr, code = sizeCode(p);
  EXPECT_TRUE(isImmovableBody(p));
  EXPECT_EQ(moveBodyToFixedSpace(p), 1);
  EXPECT_EQ(p->dataPtr, body);
  EXPECT_EQ(sizeCode(p), code);
  EXPECT_FALSE(isImmovableBody(allocVSObj(byteArray(), 40)));
  EXPECT_EQ(heapProblems(), "");
}

// With no block anywhere a move changes nothing (the caller may grow fixed
// space and try again).
TEST_F(FixedSpaceTest, AFullFixedSpaceMovesNothing) {
  ObjectHeader *big = allocVSObj(byteArray(), 1000);
  while (fixed(bytesFor(50))) {
  }
  uint32_t before = big->dataPtr, code = sizeCode(big);
  EXPECT_EQ(moveBodyToFixedSpace(big), 0);
  EXPECT_EQ(big->dataPtr, before);
  EXPECT_EQ(sizeCode(big), code);
  EXPECT_EQ(heapProblems(), "");
}

// Growth comes in steps of at least 64 KB and half the present size, at
// most 4 MB at a time, never less than the block needs.
TEST_F(FixedSpaceTest, GrowthSteps) {
  const struct {
    uint32_t needed, present, words;
  } cases[] = {{10, 1000, 16384}, {20000, 1000, 20000}, {10, 100000, 50000}, {10, 10000000, 1048576},
               {3000000, 10000000, 3000000}};
  for (auto c : cases) EXPECT_EQ(fixedGrowthWordsFor(c.needed, c.present), c.words) << c.needed << " " << c.present;
  EXPECT_EQ(fixedGrowthWords(10), fixedGrowthWordsFor(10, fixedSpaceWords()));
}

// The sweep of a global collection gives back every mapped segment it
// leaves empty; the first segment and one with a live body stay.
TEST_F(FixedSpaceTest, AGlobalSweepGivesEmptySegmentsBack) {
  ASSERT_EQ(growFixedSpace(600), 1);
  ASSERT_EQ(growFixedSpace(600), 1);
  ObjectHeader *kept = fixed(40, 0);  // a new owner survives the global sweep
  FixedSegment *owning = fixedSpaceSegs.current;
  ASSERT_EQ(growFixedSpace(600), 1);
  ObjectHeader *dead = tenureBlockOwner(fixed(40, 0));
  ASSERT_EQ(numFixedSpaceSegs(), 4u);
  noPermSweepFt();
  sweepAndCompactFixedSpace();
  EXPECT_EQ(numFixedSpaceSegs(), 2u);
  EXPECT_EQ(fixedSpaceSegs.first->next, owning);
  EXPECT_TRUE(existsFixedSpaceSegmentFor(kept->dataPtr));
  dead->flags = withSizeCode(dead->flags, 0);
  dead->dataPtr = 0;
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(FixedSpaceTest, ScavengeSweepMergesAndSqueezes) {
  ObjectHeader *h[5];
  for (int i = 0; i < 5; i++) ASSERT_NE(h[i] = fixed(bytesFor(10)), nullptr);
  sweepBlocksAsAfterScavenge([&](ObjectHeader *x) { return x == h[2]; });
  const BlockTable &t = fixedSpace.table;
  EXPECT_EQ(t.highest - t.lowest, 2);  // free(0+1), 2, free(3+4+tail)
  EXPECT_EQ(t.head->size, 20u);
  EXPECT_EQ(t.hint, t.head);
  EXPECT_EQ(t.freeWords, areaWords - 3 * entryWords - 10);
  uint32_t count = 0;
  EXPECT_EQ(occupiedFsDataSlotsIn(fixedSpaceSegs.current, &count), 10u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(maximalFreeSlotsInFixedSpaceSeg(fixedSpaceSegs.current), t.tail->size);
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(FixedSpaceTest, GlobalSweepKeepsPermAndMarkedOwners) {
  ObjectHeader *dead = tenureBlockOwner(fixed(8));
  ObjectHeader *marked = tenureBlockOwner(fixed(8));
  marked->flags |= fMarked;
  ObjectHeader *young = fixed(8);
  noPermSweepFt();
  EXPECT_EQ(blockOf(dead), nullptr);
  EXPECT_NE(blockOf(marked), nullptr);
  EXPECT_NE(blockOf(young), nullptr);
  dead->flags = withSizeCode(dead->flags, 0);
  dead->dataPtr = 0;
  marked->flags &= ~fMarked;
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(FixedSpaceTest, PrintsEverySegment) {
  ObjectHeader *a = fixed(bytesFor(10));
  tenureBlockOwner(fixed(bytesFor(20)));
  recycleNewObj(a);
  ASSERT_EQ(growFixedSpace(1000), 1);
  fixed(bytesFor(30));
  char *text = nullptr;
  size_t length = 0;
  FILE *stream = open_memstream(&text, &length);
  printFixedSpaceSegmentsTo(stream);
  fclose(stream);
  saveFixedSpace();
  FixedSegment *s0 = fixedSpaceSegs.first, *s1 = s0->next;
  ASSERT_NE(s1, nullptr);
  auto segLine = [](FixedSegment *s, uint32_t used, uint32_t entries, uint32_t owned, uint32_t n, uint32_t o) {
    const BlockTable &t = s->table;
    uint32_t bytes = entryAddress(t.lowest) - t.head->data;
    char line[300];
    snprintf(line, sizeof line,
             "seg 0x%lx @ 0x%lx prev 0x%lx next 0x%lx, bytes: %ld, slots: %ld\n\tslots used: %ld, free: %ld\n"
             "\ttable entries: %ld used: %ld (n:%ld o:%ld), free: %ld\n",
             (unsigned long)(uintptr_t)s, (unsigned long)t.head->data, (unsigned long)(uintptr_t)s->prev,
             (unsigned long)(uintptr_t)s->next, (long)bytes, (long)bytes / 4, (long)used, (long)(bytes / 4 - used),
             (long)entries, (long)owned, (long)n, (long)o, (long)(entries - owned));
    return std::string(line);
  };
  char head[100];
  snprintf(head, sizeof head, "current 0x%lx first 0x%lx last 0x%lx\n", (unsigned long)(uintptr_t)s1,
           (unsigned long)(uintptr_t)s0, (unsigned long)(uintptr_t)s1);
  // The first segment: free 10, old 20, the tail; the second: new 30, the tail.
  EXPECT_EQ(std::string(text), head + segLine(s0, 20, 3, 1, 0, 1) + segLine(s1, 30, 2, 1, 1, 0));
  free(text);
}

TEST_F(FixedSpaceTest, WritesOwnedBlocksThenEveryTable) {
  ObjectHeader *a = fixed(bytesFor(10));
  ObjectHeader *b = fixed(bytesFor(20));
  ObjectHeader *gone = fixed(bytesFor(5));
  fixed(bytesFor(30));  // a run of its own: gone's free block lies before it
  recycleNewObj(gone);
  ASSERT_EQ(growFixedSpace(1000), 1);
  ObjectHeader *c = fixed(bytesFor(7));
  saveFixedSpace();
  FixedSegment *s0 = fixedSpaceSegs.first, *s1 = s0->next;
  char path[] = "/tmp/quelmarFixedXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  uint32_t written = 0;
  ASSERT_EQ(writeFixedSpace(fd, &written), 0);
  uint32_t data = (10 + 20 + 30 + 7) * 4, tables = (5 + 2) * entryBytes;
  EXPECT_EQ(written, data + tables);
  std::vector<uint32_t> words(written / 4);
  ASSERT_EQ(pread(fd, words.data(), written, 0), (ssize_t)written);
  close(fd);
  unlink(path);
  EXPECT_EQ(words[0], byteSize(a));
  EXPECT_EQ(words[10], byteSize(b));
  EXPECT_EQ(words[10 + 20 + 30], byteSize(c));
  // The first table: its tail entry carries the entry count and the link to the second.
  const BlockTableEntry *saved = (const BlockTableEntry *)&words[data / 4];
  const BlockTableEntry *savedTail = saved + (s0->table.tail - s0->table.lowest);
  EXPECT_EQ(savedTail->owner, smallIntegerOop(5));
  EXPECT_EQ(savedTail->next, s1->table.lowest);
  EXPECT_EQ(savedTail->size, (s1->table.head->data - s0->table.tail->data) / 4);
  const BlockTableEntry *savedTail1 = saved + 5 + (s1->table.tail - s1->table.lowest);
  EXPECT_EQ(savedTail1->owner, smallIntegerOop(2));
  EXPECT_EQ(savedTail1->next, nullptr);
  EXPECT_EQ(s0->table.tail->owner, 0u);  // put back after the write
  EXPECT_EQ(heapProblems(), "");
}

TEST_F(FixedSpaceTest, Primitives) {
  scribbleOverCurrentSegment();
  Oop ba = byteArray(), arr = sysOop(arrayClassX);
  Oop huge = cUnsignedToOop(0xffffffff, 0);
  const struct {
    uint32_t number;
    Oop receiver, arg;
    bool failed;
    Oop value;  // for failures; 0 when the answer is checked below
  } cases[] = {
      {1040, arr, smallIntegerOop(4), true, smallIntegerOop(-6)},
      {1040, ba, smallIntegerOop(-1), true, smallIntegerOop(-4)},
      {1040, ba, smallIntegerOop(maxIndexedCount + 1), true, smallIntegerOop(-4)},
      {1040, ba, nilOop(), true, smallIntegerOop(-4)},
      {1040, ba, smallIntegerOop(0x1000000), true, smallIntegerOop(-2)},
      {1045, smallIntegerOop(3), smallIntegerOop(4), true, smallIntegerOop(-6)},
      {1047, nilOop(), smallIntegerOop(-1), true, smallIntegerOop(-4)},
      {1047, nilOop(), nilOop(), true, smallIntegerOop(-4)},
      {1047, nilOop(), smallIntegerOop(100), false, trueOop()},
      {1047, nilOop(), smallIntegerOop(areaWords * 4), false, falseOop()},
      {1047, nilOop(), smallIntegerOop(smallIntegerMax), false, falseOop()},
      {1042, nilOop(), huge, false, falseOop()},
      {1044, smallIntegerOop(1), 0, true, smallIntegerOop(-6)},
      {1044, nilOop(), 0, true, smallIntegerOop(-6)},
  };
  for (const auto &c : cases) {
    PrimOutcome out = c.arg ? callPrimitive(c.number, c.receiver, {c.arg}) : callPrimitive(c.number, c.receiver);
    EXPECT_EQ(out.failed, c.failed) << c.number;
    EXPECT_EQ(out.value, c.value) << c.number;
  }
  PrimOutcome cleared = callPrimitive(1040, ba, {smallIntegerOop(10)});
  PrimOutcome raw = callPrimitive(1045, ba, {smallIntegerOop(10)});
  ASSERT_FALSE(cleared.failed || raw.failed);
  ObjectHeader *c = hdr(cleared.value), *r = hdr(raw.value);
  EXPECT_EQ(sizeCode(c), sizeCodeFixed);
  EXPECT_EQ(memcmp(bytesOf(c), "\0\0\0\0\0\0\0\0\0\0\0\0", 12), 0);
  EXPECT_EQ(bytesOf(r)[9], 0xaa);
  EXPECT_EQ(bytesOf(r)[10], 0);
  EXPECT_EQ(bytesOf(r)[11], 0);
  EXPECT_EQ(callPrimitive(1041, cleared.value).value, trueOop());
  PrimOutcome address = callPrimitive(1044, cleared.value);
  ASSERT_FALSE(address.failed);
  uint32_t a = 0;
  ASSERT_TRUE(oopToQ32(address.value, &a));
  EXPECT_EQ(a, c->dataPtr);
  // A header that claims a fixed body it does not own gets no address.
  ObjectHeader *forged = allocInOldSpace(ba, 0, 0, flagsBytes, noFill, 1);
  forged->flags = withSizeCode(forged->flags, sizeCodeFixed);
  forged->dataPtr = 0x1000;
  EXPECT_TRUE(callPrimitive(1044, oopOf(forged)).failed);
  forged->flags = withSizeCode(forged->flags, 0);
  forged->dataPtr = 0;
  EXPECT_EQ(callPrimitive(1042, nilOop(), {smallIntegerOop(1)}).value, trueOop());
  EXPECT_EQ(heapProblems(), "");
}

}  // namespace

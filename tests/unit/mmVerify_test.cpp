// The verifier finds broken invariants (each case breaks one, checks the
// description, and mends it again).
#include <functional>

#include "heapFixture.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"

namespace {

// Plants single faults in a consistent heap and checks that heapProblems describes each one. The
// tests build a few objects, then run a table of cases. Each case edits a header, slot, count or
// table entry in place, looks for a phrase in the report, and undoes the edit. The heap must
// report nothing between cases, so every mend has to be the exact inverse of its break.
class Verifier : public HeapTest {};

TEST_F(Verifier, ReportsTheFirstBrokenInvariant) {
  ObjectHeader *young = allocFSObj(sysOop(pointClassX));
  ObjectHeader *old = allocInOldSpace(sysOop(arrayClassX), 0, 8, flagsPointers, nilOop(), 0);
  // Allocating five words and freeing them leaves a known free chunk. The overlap case later frees
  // one word at chunk + 2, inside it; its mend empties lists[1] and takes one chunk and one word
  // off the counts.
  uint32_t *chunk = allocOldData(5, 1);
  freeOldData(chunk, 5);
  struct Case {
    const char *expected;
    std::function<void()> breakIt, mendIt;
  } cases[] = {
      {"refers to 0x10, which is no live object", [&] { slotsOf(old)[0] = 0x10; },
       [&] { slotsOf(old)[0] = nilOop(); }},
      {"refers to new space but is not in the rt", [&] { slotsOf(old)[1] = oopOf(young); },
       [&] { slotsOf(old)[1] = nilOop(); }},
      {"has inRt set but is not in the rt", [&] { old->flags |= fInRt; }, [&] { old->flags &= ~fInRt; }},
      {"free counts say", [&] { oldSpaceSegs.freeWords++; }, [&] { oldSpaceSegs.freeWords--; }},
      {"overlaps", [&] { freeOldData(chunk + 2, 1); },
       [&] { oldSpaceSegs.lists[1] = 0; oldSpaceSegs.freeChunks--; oldSpaceSegs.freeWords--; }},
      {"has its body at", [&] { young->dataPtr += 4; }, [&] { young->dataPtr -= 4; }},
      {"immediateTable", [&] { immediateTable[3] = 0; }, [&] { immediateTable[3] = sysOop(smallIntegerClassX); }},
      {"has class 0x8", [&] { old->classWord = 8; }, [&] { old->classWord = sysOop(arrayClassX); }},
  };
  for (Case &c : cases) {
    c.breakIt();
    EXPECT_NE(heapProblems().find(c.expected), std::string::npos) << heapProblems();
    c.mendIt();
    // An assertion, not an expectation: damage left behind would show up in the reports of the
    // cases after it.
    ASSERT_EQ(heapProblems(), "") << c.expected;
  }
}

TEST_F(Verifier, ChecksTheBlockTables) {
  ObjectHeader *large = allocInLargeSpace(sysOop(byteArrayClassX), 2000, flagsBytes, 0);
  ObjectHeader *other = allocInLargeSpace(sysOop(byteArrayClassX), 2000, flagsBytes, 0);
  ObjectHeader *fixed = allocInFixedSpace(sysOop(byteArrayClassX), 6, flagsBytes, 0);
  ASSERT_TRUE(large && other && fixed);
  // Freeing the second object leaves a hole between live data and the tail, and the hint then
  // points at it. The hint is saved below because two cases move it.
  recycleNewObj(other);
  BlockTable &t = largeSpace.table;
  BlockTableEntry *hole = t.hint;
  // The case that clears the head's owner also adds its size to freeWords and moves the hint
  // there, so that those two checks still agree and the object without a block is what gets
  // reported. The padding case writes byte 7 because the 6-byte body leaves bytes 6 and 7 of its
  // last word unused.
  struct Case {
    const char *expected;
    std::function<void()> breakIt, mendIt;
  } cases[] = {
      {"large space: free words", [&] { t.freeWords++; }, [&] { t.freeWords--; }},
      {"large space: the hint", [&] { t.hint = t.tail; }, [&] { t.hint = hole; }},
      {"large space: the tail ends at", [&] { t.tail->size--; }, [&] { t.tail->size++; }},
      {"large space: block", [&] { hole->data += 4; }, [&] { hole->data -= 4; }},
      {"which is no live header of that body", [&] { large->dataPtr += 4; }, [&] { large->dataPtr -= 4; }},
      {"that no block gives it", [&] { t.head->owner = 0; t.freeWords += t.head->size; t.hint = t.head; },
       [&] { t.head->owner = oopOf(large); t.freeWords -= t.head->size; t.hint = hole; }},
      {"lacks its zero bytes", [&] { bytesOf(fixed)[7] = 1; }, [&] { bytesOf(fixed)[7] = 0; }},
      {"fixed segment", [&] { fixedSpace.table.freeWords++; }, [&] { fixedSpace.table.freeWords--; }},
  };
  for (Case &c : cases) {
    c.breakIt();
    EXPECT_NE(heapProblems().find(c.expected), std::string::npos) << heapProblems();
    c.mendIt();
    ASSERT_EQ(heapProblems(), "") << c.expected;
  }
}

}  // namespace

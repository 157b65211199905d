// The verifier finds broken invariants (each case breaks one, checks the
// description, and mends it again).
#include <functional>

#include "heapFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"

namespace {

class Verifier : public HeapTest {};

TEST_F(Verifier, ReportsTheFirstBrokenInvariant) {
  ObjectHeader *young = allocFSObj(sysOop(pointClassX));
  ObjectHeader *old = allocInOldSpace(sysOop(arrayClassX), 0, 8, flagsPointers, nilOop(), 0);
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
    ASSERT_EQ(heapProblems(), "") << c.expected;
  }
}

}  // namespace

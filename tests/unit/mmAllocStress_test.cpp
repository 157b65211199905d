// The allocation stress mode: its setting, eden's limit, and the request
// every allocation raises.
#include "mman/mmAllocStress.h"

#include "heapFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "stack/vmRequests.h"

namespace {

// Turns the mode on through its setting string, allocates while it is on, then runs the scavenge
// request's server by hand and reads the counters it leaves. The mode's switches and counters are
// globals, so teardown stops it before the heap is taken down and a failed test cannot leave it
// on.
class AllocStress : public HeapTest {
 protected:
  void TearDown() override {
    stopAllocStress();
    HeapTest::TearDown();
  }
};

TEST_F(AllocStress, SettingsTurnTheModeOnOrAreRefused) {
  struct Case {
    const char *setting;
    int answer, on;
    // Compared only where the mode is on. Null and "" are accepted but leave it off; "0" turns it
    // on with 0 here.
    uint32_t globalEvery;
  } cases[] = {{nullptr, 1, 0, 0}, {"", 1, 0, 0},  {"0", 1, 1, 0},   {"25", 1, 1, 25},
               {"often", 0, 0, 0}, {"-1", 0, 0, 0}, {"12x", 0, 0, 0}, {"99999999999", 0, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(null)");
    EXPECT_EQ(startAllocStress(c.setting), c.answer);
    EXPECT_EQ(allocStress, c.on);
    if (c.on) {
      EXPECT_EQ(allocStressGlobalEvery, c.globalEvery);
    }
    stopAllocStress();
  }
}

TEST_F(AllocStress, EveryAllocationAsksForAScavengeAndStoppingGivesTheLimitBack) {
  uint32_t limit = eden.limit;
  ASSERT_TRUE(startAllocStress("3"));
  EXPECT_EQ(eden.limit, eden.begin);
  for (int i = 1; i <= 3; i++) {
    clearRequest(reqScavenge);
    ASSERT_NE(allocFSObj(sysOop(pointClassX)), nullptr);  // far below eden's normal limit
    EXPECT_TRUE(isRequested(reqScavenge)) << i;
  }
  EXPECT_EQ(allocStressAllocations, 3u);
  // The server runs the scavenge, the due global collection, and the verifier.
  requestServers[reqScavenge]();
  EXPECT_EQ(allocStressScavenges, 1u);
  // Three allocations under setting 3 make one global collection due, though only one scavenge
  // ran.
  EXPECT_EQ(allocStressGlobals, 1u);
  stopAllocStress();
  EXPECT_EQ(eden.limit, limit);
  clearRequest(reqScavenge);
  ASSERT_NE(allocFSObj(sysOop(pointClassX)), nullptr);
  EXPECT_FALSE(isRequested(reqScavenge));
}

}  // namespace

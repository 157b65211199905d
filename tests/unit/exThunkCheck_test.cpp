// The check both builds make of a callback thunk's description.
#include "ext/exThunkCheck.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Runs a table of callback descriptions through thunkDescriptionFits twice, with the Linux refusal
// test for argument kinds and then with the Windows one, and compares the verdict and the byte
// total. Each row holds one expected verdict per build, so a rule on which the builds differ shows
// as a row with unequal flags. A row's kinds and sizes need equal lengths, because only the length
// of kinds is passed as the count.
struct Description {
  const char *what;
  uint32_t resultKind, resultSize;
  std::vector<uint32_t> kinds, sizes;
  bool linuxFits, windowsFits;
  uint32_t total;  // when it fits
};

// The last two rows add up to 2^32 and 2^32 + 8: a 32-bit sum would come out as 0 and 8 and look
// small enough.
const Description descriptions[] = {
    {"no arguments", 18, 0, {}, {}, true, true, 0},
    {"integers, a double and a structure", 17, 12, {4, 9, 17, 1}, {4, 8, 6, 1}, true, true, 19},
    {"every result kind", 34, 4, {4}, {4}, true, true, 4},
    {"the largest result", 17, maxCallAreaBytes, {}, {}, true, true, 0},
    {"a result beyond a call's area", 17, maxCallAreaBytes + 1, {}, {}, false, false, 0},
    {"a result kind above the kinds", 35, 4, {4}, {4}, false, false, 0},
    {"a result kind whose low byte is a kind", 273, 4, {4}, {4}, false, false, 0},
    {"a result kind of all ones", 0xFFFFFFFFu, 4, {}, {}, false, false, 0},
    {"an argument no object passes as", 4, 4, {4, 14}, {4, 4}, false, false, 0},
    {"void and the holders as arguments", 4, 4, {18, 23, 31, 33}, {4, 4, 4, 4}, false, false, 0},
    {"an argument kind above the kinds", 4, 4, {35}, {4}, false, false, 0},
    {"an argument kind whose low byte is a kind", 4, 4, {256 + 4}, {4}, false, false, 0},
    // the callback's argument copy cannot make its bytes: refused on Windows only
    {"the second double", 4, 4, {10}, {8}, true, false, 8},
    {"arguments filling a call's area", 4, 4, {17, 17}, {maxCallAreaBytes - 8, 8}, true, true, maxCallAreaBytes},
    {"arguments one byte beyond it", 4, 4, {17, 17}, {maxCallAreaBytes - 8, 9}, false, false, 0},
    {"sizes whose total wraps", 4, 4, {17, 17}, {0x80000000u, 0x80000000u}, false, false, 0},
    {"sizes wrapping to a small total", 4, 4, {17, 17}, {16, 0xFFFFFFF8u}, false, false, 0},
};

TEST(ThunkCheck, DescriptionsFitAsEachBuildRules) {
  for (const auto &d : descriptions) {
    uint32_t count = (uint32_t)d.kinds.size();
    const bool fits[] = {d.linuxFits, d.windowsFits};
    // Same order as fits, so side picks a build's refusal test and its verdict together.
    bool (*const refused[])(uint32_t) = {thunkArgumentKindRefused, winThunkArgumentKindRefused};
    for (int side = 0; side < 2; side++) {
      // A marker, not 0, so that a refusal that still wrote a total would show.
      uint32_t total = 0xDEADBEEF;
      EXPECT_EQ(thunkDescriptionFits(count, d.resultKind, d.resultSize, d.kinds.data(), d.sizes.data(), refused[side],
                                     &total),
                fits[side])
          << d.what << (side ? " (Windows)" : " (Linux)");
      EXPECT_EQ(total, fits[side] ? d.total : 0xDEADBEEF) << d.what << (side ? " (Windows)" : " (Linux)");
    }
  }
}

}  // namespace

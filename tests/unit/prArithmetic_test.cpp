// SmallInteger primitives: results, range failures and large results.
#include <gtest/gtest.h>

#include <vector>

#include "ext/exPrimUtil.h"
#include "heapFixture.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "prim/prArithmetic.h"
#include "primHarness.h"
#include "tran/primTable.h"

namespace {

// Every test here starts from the heap that HeapTest sets up and then runs initArithmeticPrims, so
// the base set-up has to stay first.
struct Arithmetic : HeapTest {
  void SetUp() override {
    HeapTest::SetUp();
    initArithmeticPrims();
  }
};

// Marks a row that must succeed; the loop tests for it before it looks the failure kind up as an
// error code.
constexpr int noFailure = -1;

// One call with its expected outcome. The result is compared only when failure is noFailure, so
// the 0 in failing rows is just a filler.
struct IntCase {
  int prim;
  int32_t receiver;
  Oop argument;  // an oop, so that bad arguments can be given
  int32_t result;
  int failure;  // failure kind, or noFailure
};

Oop si(int32_t v) { return smallIntegerOop(v); }

TEST_F(Arithmetic, SmallIntegerResultsAndFailures) {
  // SmallIntegers run from -2^29 to 2^29 - 1, and many rows sit on that edge: 16384 * 32768 is
  // 2^29 and fails, while -16384 * 32768 is exactly min and succeeds. For the same reason min
  // divided by -1 has no SmallInteger answer.
  const int32_t max = smallIntegerMax, min = smallIntegerMin;
  // The division rows tell the rounding rules apart. 10 answers only exact quotients, so 7 by 2
  // fails; 12 rounds down, -7 by 2 giving -4; 13 cuts toward zero, giving -3; 11 is the remainder
  // that goes with 12 and takes the divisor's sign, 7 by -2 giving -1. In 17 and 58 a negative
  // argument shifts right and keeps the sign, so -5 by -1 gives -3. 56 subtracts the receiver from
  // the argument, the reverse of 2.
  const IntCase cases[] = {
      {1, 3, si(4), 7, noFailure},
      {1, max, si(1), 0, pfGeneric},
      {1, min, si(-1), 0, pfGeneric},
      {1, 3, characterOop(65), 0, pfBadArgument},
      {2, min, si(1), 0, pfGeneric},
      {2, 5, si(7), -2, noFailure},
      {9, 16383, si(16383), 16383 * 16383, noFailure},
      {9, 16384, si(32768), 0, pfGeneric},
      {9, -3, si(7), -21, noFailure},
      {9, -16384, si(32768), min, noFailure},
      {10, min, si(-1), 0, pfGeneric},
      {10, 7, si(2), 0, pfGeneric},
      {10, 6, si(-3), -2, noFailure},
      {10, 6, si(0), 0, pfBadArgument},
      {11, min, si(-1), 0, noFailure},
      {11, -7, si(2), 1, noFailure},
      {11, 7, si(-2), -1, noFailure},
      {11, -6, si(2), 0, noFailure},
      {11, 7, si(0), 0, pfBadArgument},
      {12, min, si(-1), 0, pfGeneric},
      {12, 7, si(-2), -4, noFailure},
      {12, 0, si(-2), 0, noFailure},
      {12, -7, si(2), -4, noFailure},
      {12, -8, si(2), -4, noFailure},
      {12, 7, si(2), 3, noFailure},
      {12, 7, characterOop(1), 0, pfBadArgument},
      {13, min, si(-1), 0, pfGeneric},
      {13, -7, si(2), -3, noFailure},
      {13, 7, si(0), 0, pfBadArgument},
      {14, 12, si(10), 8, noFailure},
      {14, -1, si(5), 5, noFailure},
      {15, 12, si(3), 15, noFailure},
      {16, 12, si(10), 6, noFailure},
      {16, -1, si(0), -1, noFailure},
      {17, 1, si(28), 268435456, noFailure},
      {17, 1, si(29), 0, pfBadArgument},
      {17, -1, si(29), min, noFailure},
      {17, 0, si(1000), 0, noFailure},
      {17, -1, si(-30), -1, noFailure},
      {17, 5, si(-30), 0, noFailure},
      {17, -5, si(-1), -3, noFailure},
      {17, 3, si(27), 3 << 27, noFailure},
      {17, 3, si(28), 0, pfBadArgument},
      {17, -2, si(28), min, noFailure},
      {17, -2, si(29), 0, pfBadArgument},
      {56, 5, si(3), -2, noFailure},
      {55, 3, si(4), 7, noFailure},
      {57, -6, si(7), -42, noFailure},
      {58, 0, si(5), 0, noFailure},
      {58, 5, si(-30), 0, noFailure},
      {58, -5, si(-30), -1, noFailure},
      {58, -5, si(-1), -3, noFailure},
      {58, 3, si(3), 24, noFailure},
      {58, 3, characterOop(3), 0, pfBadArgument},
  };
  for (const IntCase &c : cases) {
    PrimOutcome out = callPrimitive(c.prim, si(c.receiver), {c.argument});
    if (c.failure == noFailure) {
      EXPECT_FALSE(out.failed) << c.prim << " " << c.receiver;
      EXPECT_EQ(out.value, si(c.result)) << c.prim << " " << c.receiver << " " << smallIntegerValue(out.value);
    } else {
      EXPECT_TRUE(out.failed) << c.prim << " " << c.receiver;
      // A failed call leaves its error code in the value, so this pins the reason and not just the
      // fact of failing.
      EXPECT_EQ(out.value, PrimitiveErrorCodes(c.failure)) << c.prim << " " << c.receiver;
    }
  }
}

TEST_F(Arithmetic, Comparisons) {
  // Covers less, greater, equal, mixed signs and both ends of the range.
  const std::pair<int32_t, int32_t> pairs[] = {{1, 2}, {2, 1}, {3, 3}, {-5, 4}, {smallIntegerMin, smallIntegerMax}};
  for (auto [a, b] : pairs) {
    EXPECT_EQ(callPrimitive(3, si(a), {si(b)}).value, booleanOop(a < b));
    EXPECT_EQ(callPrimitive(4, si(a), {si(b)}).value, booleanOop(a > b));
    EXPECT_EQ(callPrimitive(5, si(a), {si(b)}).value, booleanOop(a <= b));
    EXPECT_EQ(callPrimitive(6, si(a), {si(b)}).value, booleanOop(a >= b));
    EXPECT_EQ(callPrimitive(7, si(a), {si(b)}).value, booleanOop(a == b));
    EXPECT_EQ(callPrimitive(8, si(a), {si(b)}).value, booleanOop(a != b));
  }
  for (int prim = 3; prim <= 8; prim++) EXPECT_TRUE(callPrimitive(prim, si(1), {nilOop()}).failed);
}

// The bytes are the magnitude, least significant first and without leading zero bytes; the sign
// lies in the class alone. 255 shifted left by 30 has bits 30 to 37 set, so byte 3 is 0xC0 and
// byte 4 is 0x3F.
struct LargeCase {
  int prim;
  int32_t receiver, argument;
  int classX;
  std::vector<uint8_t> bytes;
};

TEST_F(Arithmetic, LargeResults) {
  // In the row for 56, min - 1 is -(2^29 + 1), hence the negative class and the bytes 1, 0, 0,
  // 0x20. min * min is 2^58, which is bit 2 of the eighth byte.
  const LargeCase cases[] = {
      {55, smallIntegerMax, 1, largePositiveIntegerClassX, {0, 0, 0, 0x20}},
      {56, 1, smallIntegerMin, largeNegativeIntegerClassX, {1, 0, 0, 0x20}},
      {57, 16384, 32768, largePositiveIntegerClassX, {0, 0, 0, 0x20}},
      {57, smallIntegerMin, smallIntegerMin, largePositiveIntegerClassX, {0, 0, 0, 0, 0, 0, 0, 0x04}},
      {58, 1, 29, largePositiveIntegerClassX, {0, 0, 0, 0x20}},
      {58, -1, 29, largeNegativeIntegerClassX, {0, 0, 0, 0x20}},
      {58, 255, 30, largePositiveIntegerClassX, {0, 0, 0, 0xC0, 0x3F}},
      {58, -3, 40, largeNegativeIntegerClassX, {0, 0, 0, 0, 0, 3}},
  };
  for (const LargeCase &c : cases) {
    PrimOutcome out = callPrimitive(c.prim, si(c.receiver), {si(c.argument)});
    ASSERT_FALSE(out.failed) << c.prim;
    // The header is read next, so a value that is not a heap object has to end the test here.
    ASSERT_TRUE(isHeapOop(out.value)) << c.prim;
    ObjectHeader *h = hdr(out.value);
    EXPECT_EQ(classOf(out.value), sysOop(c.classX)) << c.prim;
    ASSERT_EQ(byteSize(h), c.bytes.size()) << c.prim;
    EXPECT_EQ(std::vector<uint8_t>(bytesOf(h), bytesOf(h) + byteSize(h)), c.bytes) << c.prim;
    EXPECT_TRUE(isImmutableObj(h)) << c.prim;
  }
}

// A large shift that finds no room fails with the byte count it needed as
// the failure's detail (the image's own code may make room and retry).
TEST_F(Arithmetic, LargeShiftWithoutRoomNamesItsByteCount) {
  // Puts an error object with two slots into the table at pfNoMemory: slot 1 holds the code and
  // slot 0 is where the detail is expected.
  ObjectHeader *entry = allocInOldSpace(sysOop(arrayClassX), 0, 8, flagsPointers, nilOop(), 1);
  slotsOf(entry)[1] = si(-(pfNoMemory + 1));
  slotsOf(hdr(sysOop(primErrorCodesX)))[pfNoMemory] = oopOf(entry);
  PrimOutcome out = callPrimitive(58, si(1), {si(smallIntegerMax)});
  ASSERT_TRUE(out.failed);
  ASSERT_TRUE(isHeapOop(out.value));
  // The detail belongs to one failure, so the answer must be another object than the table's
  // shared entry, with the same code in slot 1.
  EXPECT_NE(out.value, oopOf(entry));
  EXPECT_EQ(slotsOf(hdr(out.value))[1], si(-(pfNoMemory + 1)));
  // 1 shifted left by 2^29 - 1 needs 2^29 bits, which is 2^26 = 67108864 bytes.
  EXPECT_EQ(slotsOf(hdr(out.value))[0], si(1 << 26));  // 2^29 bits
}

TEST_F(Arithmetic, MakePoint) {
  // The receiver becomes the first slot and the argument the second; nil shows that the argument
  // need not be a number.
  PrimOutcome out = callPrimitive(18, si(3), {nilOop()});
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(classOf(out.value), sysOop(pointClassX));
  EXPECT_EQ(slotsOf(hdr(out.value))[0], si(3));
  EXPECT_EQ(slotsOf(hdr(out.value))[1], nilOop());
}

// Start-up's registrars give every number of the numeric, hash and byte sets
// its function and argument count, and leave the gaps empty.
TEST_F(Arithmetic, RegisteredNumbersAndArgumentCounts) {
  // Both first and last belong to the range.
  struct Range {
    uint32_t first, last;
    int numArgs;
  };
  const Range ranges[] = {
      {1, 18, 1},     {21, 39, 1},    {40, 40, 0},    {41, 50, 1},     {51, 53, 0},     {54, 54, 1},
      {55, 58, 1},    {560, 570, 1},  {571, 573, 0},  {574, 574, 1},   {575, 584, 0},   {585, 585, 1},
      {587, 589, 0},  {590, 593, 0},  {600, 605, 0},  {606, 606, 1},   {609, 609, 0},   {956, 956, 5},
      {972, 972, 6},  {1700, 1700, 0}, {1701, 1701, 1}, {1702, 1702, 0}, {1747, 1747, 0}, {1750, 1753, 0},
  };
  for (const Range &r : ranges)
    for (uint32_t n = r.first; n <= r.last; n++) {
      ASSERT_NE(getPrimEntry(n)->function, nullptr) << n;
      EXPECT_EQ(getPrimEntry(n)->numArgs, r.numArgs) << n;
    }
  for (uint32_t n : {19u, 20u, 586u, 594u, 607u, 608u, 1703u, 1754u}) EXPECT_EQ(getPrimEntry(n)->function, nullptr) << n;
}

}  // namespace

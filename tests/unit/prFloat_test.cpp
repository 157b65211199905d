// Float and Double primitives: results, rounding, failures, IEEE mode,
// argument classes and the classes of results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "heapFixture.h"
#include "mman/mmRegistry.h"
#include "prim/prDouble.h"
#include "prim/prFloat.h"
#include "primHarness.h"

namespace {

// Checks numbered primitives by building boxed operands here, running them through callPrimitive
// and comparing the outcome with host C++ arithmetic. The fixture's result helpers check class,
// size and immutability before they unbox a value, and its failure helper also pins the error
// code. The shared state is the global IEEEInfNaN: SetUp clears it, so a test first sees
// non-finite results refused, then declares an IEEEMode and sees them answered for the rest of its
// scope.
Oop si(int32_t v) { return smallIntegerOop(v); }
Oop newFloat(float v) { return newFloatObject(sysOop(floatClassX), v); }
Oop newDouble(double v) { return newDoubleObject(sysOop(doubleClassX), v); }

constexpr float fInf = std::numeric_limits<float>::infinity();
constexpr float fNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double dInf = std::numeric_limits<double>::infinity();
constexpr double dNaN = std::numeric_limits<double>::quiet_NaN();

// IEEE mode for the life of one scope.
struct IEEEMode {
  // The member initializer runs before the constructor body, so the old mode is captured before it
  // is overwritten. The destructor restores it even when an ASSERT leaves the test early.
  int saved = IEEEInfNaN;
  IEEEMode() { IEEEInfNaN = 1; }
  ~IEEEMode() { IEEEInfNaN = saved; }
};

// Comparing bit patterns is stricter than ==, since 0.0 and -0.0 compare equal but differ in the
// sign bit.
uint32_t bits(float v) { return floatBitsOf(v); }
uint64_t bits(double v) {
  uint64_t b;
  memcpy(&b, &v, 8);
  return b;
}

struct Floats : HeapTest {
  void SetUp() override {
    HeapTest::SetUp();
    // Tests rely on starting with the mode off; their expectFailure calls for overflow and NaN
    // would break if it were left on.
    IEEEInfNaN = 0;
  }
  // The Float a primitive answers, which must be a new immutable object of the class.
  float floatResult(int prim, Oop rcvr, std::initializer_list<Oop> args = {}, int classX = floatClassX) {
    PrimOutcome out = callPrimitive(prim, rcvr, args);
    EXPECT_FALSE(out.failed) << prim;
    // EXPECT does not stop the function, so the sentinel keeps an error code or a SmallInteger
    // from being unboxed as a Float. The caller's comparison with its expected value then fails
    // too.
    if (out.failed || !isHeapOop(out.value)) return -12345.0f;
    EXPECT_EQ(classOf(out.value), sysOop(classX)) << prim;
    EXPECT_EQ(byteSize(hdr(out.value)), 4u) << prim;
    EXPECT_TRUE(isImmutableObj(hdr(out.value))) << prim;
    return floatValueOf(out.value);
  }
  // Works like floatResult, but the class is fixed to Double and the body must be 8 bytes.
  double doubleResult(int prim, Oop rcvr, std::initializer_list<Oop> args = {}) {
    PrimOutcome out = callPrimitive(prim, rcvr, args);
    EXPECT_FALSE(out.failed) << prim;
    if (out.failed || !isHeapOop(out.value)) return -12345.0;
    EXPECT_EQ(classOf(out.value), sysOop(doubleClassX)) << prim;
    EXPECT_EQ(byteSize(hdr(out.value)), 8u) << prim;
    EXPECT_TRUE(isImmutableObj(hdr(out.value))) << prim;
    return doubleValueOf(out.value);
  }
  // Requires the generic code even for a wrong argument class, so a primitive that starts to
  // report a more specific error makes these tests fail.
  void expectFailure(int prim, Oop rcvr, std::initializer_list<Oop> args = {}) {
    PrimOutcome out = callPrimitive(prim, rcvr, args);
    EXPECT_TRUE(out.failed) << prim;
    EXPECT_EQ(out.value, PrimitiveErrorCodes(pfGeneric)) << prim;
  }
};

TEST_F(Floats, FloatArithmeticRoundsOnceToSinglePrecision) {
  struct Case {
    int prim;
    float a;
    // Held as a double so that one column can carry both Float arguments and SmallIntegers of up
    // to 30 bits exactly.
    double b;
    bool smallIntegerArg;
  };
  // 16777216 is 2^24, where floats become 2 apart. Adding 1 lands on a tie that goes to even, back
  // to 16777216; adding 3 gives 16777219, a tie that goes up to 16777220.
  const Case cases[] = {
      {41, 1.5f, 2.25, false},   {41, 0.1f, 0.2f, false},         {42, 1.0f, 3, true},
      {49, 0.1f, 3, true},       {50, 1.0f, 3.0f, false},         {50, 2.0f, 3, true},
      {41, 16777216.0f, 1, true}, {41, 16777216.0f, 3, true},     {49, 3.4e38f, 0.5f, false},
      {42, 1e-45f, 1e-45f, false}, {41, 1.0f, 536870911, true},
  };
  for (const Case &c : cases) {
    Oop arg = c.smallIntegerArg ? si((int32_t)c.b) : newFloat((float)c.b);
    double b = c.b;
    // The double b promotes c.a, so the operation runs in double and the cast below is the one
    // rounding to single. Any primitive number other than 41, 42 and 49 falls through to division.
    double exact = c.prim == 41 ? c.a + b : c.prim == 42 ? c.a - b : c.prim == 49 ? c.a * b : c.a / b;
    EXPECT_EQ(bits(floatResult(c.prim, newFloat(c.a), {arg})), bits((float)exact)) << c.prim << " " << c.a;
  }
  // 2^24 + 1 lies halfway between two floats and rounds to the even one, 16777216.
  EXPECT_EQ(floatResult(40, si(16777217)), 16777216.0f);
  EXPECT_EQ(floatResult(40, si(-3)), -3.0f);
}

TEST_F(Floats, NonFiniteResultsFailUnlessIEEE) {
  Oop one = newFloat(1.0f);
  expectFailure(50, one, {si(0)});
  expectFailure(49, newFloat(3e38f), {si(10)});
  expectFailure(603, newFloat(-1.0f));
  expectFailure(604, newFloat(0.0f));
  expectFailure(54, one, {si(200)});
  // From here to the end of the test the same kinds of operation must answer infinities and NaN,
  // so the failure checks have to stay above this line.
  IEEEMode ieee;
  EXPECT_EQ(floatResult(50, one, {si(0)}), fInf);
  EXPECT_TRUE(std::isnan(floatResult(603, newFloat(-1.0f))));
  EXPECT_EQ(floatResult(604, newFloat(0.0f)), -fInf);
}

TEST_F(Floats, ComparisonsWithNaNAreFalseExceptNotEqual) {
  Oop nan = newFloat(fNaN);
  for (int prim : {43, 44, 45, 46, 47}) EXPECT_EQ(callPrimitive(prim, nan, {nan}).value, falseOop()) << prim;
  EXPECT_EQ(callPrimitive(48, nan, {nan}).value, trueOop());
  // Exact against a SmallInteger that single precision cannot hold.
  const std::pair<float, int32_t> pairs[] = {{2.5f, 2}, {2.0f, 2}, {-1.0f, 3}, {16777216.0f, 16777217}};
  for (auto [a, b] : pairs) {
    Oop r = newFloat(a);
    // The cast makes the expected comparison exact. For 16777216.0f against 16777217, converting
    // the integer to float would make them equal, yet less-than must be true and equality false.
    EXPECT_EQ(callPrimitive(43, r, {si(b)}).value, booleanOop((double)a < b)) << a;
    EXPECT_EQ(callPrimitive(44, r, {si(b)}).value, booleanOop((double)a > b)) << a;
    EXPECT_EQ(callPrimitive(45, r, {si(b)}).value, booleanOop((double)a <= b)) << a;
    EXPECT_EQ(callPrimitive(46, r, {si(b)}).value, booleanOop((double)a >= b)) << a;
    EXPECT_EQ(callPrimitive(47, r, {si(b)}).value, booleanOop((double)a == b)) << a;
    EXPECT_EQ(callPrimitive(48, r, {si(b)}).value, booleanOop((double)a != b)) << a;
  }
}

TEST_F(Floats, TruncatedRoundedFractionAndExponent) {
  struct IntCase {
    int prim;
    float v;
    int32_t result;
  };
  // Primitive 590 rounds halves away from zero. 8388609 and 1.4999999f catch rounding done by
  // adding 0.5 in single precision: 8388609.5 would become 8388610. Primitive 53 follows the
  // exponent field less 127, so a subnormal gives 0 - 127 = -127 and infinity 255 - 127 = 128,
  // while both zeros answer 0.
  const IntCase ints[] = {
      {51, 3.7f, 3},         {51, -3.7f, -3},         {51, 0.9f, 0},          {51, 536870880.0f, 536870880},
      {590, 2.5f, 3},        {590, -2.5f, -3},        {590, 0.49f, 0},        {590, 0.5f, 1},
      {590, -0.5f, -1},      {590, 8388609.0f, 8388609}, {590, 1.4999999f, 1}, {590, -1e-30f, 0},
      {53, 0.0f, 0},         {53, -0.0f, 0},          {53, 1.0f, 0},          {53, 0.5f, -1},
      {53, 1e-40f, -127},    {53, fInf, 128},         {53, 3.0f, 1},
  };
  for (const IntCase &c : ints) EXPECT_EQ(callPrimitive(c.prim, newFloat(c.v)).value, si(c.result)) << c.prim << " " << c.v;
  // 536870912 is 2^29, one above the largest SmallInteger. The largest float below it is
  // 536870880, which the table above accepts.
  for (float v : {536870912.0f, fInf, fNaN}) {
    expectFailure(51, newFloat(v));
    expectFailure(590, newFloat(v));
  }
  Oop threeQuarters = newFloat(0.75f);
  // Compares object references: a value with no integer part is answered as the receiver itself,
  // not as a copy.
  EXPECT_EQ(callPrimitive(52, threeQuarters).value, threeQuarters);
  EXPECT_EQ(floatResult(52, newFloat(1.75f)), 0.75f);
  EXPECT_EQ(floatResult(52, newFloat(-1.75f)), -0.75f);
  // 2^30 is beyond the SmallInteger range but has no fraction, so it answers zero instead of
  // failing. NaN also answers zero, even with IEEE mode off.
  EXPECT_EQ(floatResult(52, newFloat(1073741824.0f)), 0.0f);
  EXPECT_EQ(floatResult(52, newFloat(fNaN)), 0.0f);
  EXPECT_EQ(floatResult(54, newFloat(1.5f), {si(3)}), 12.0f);
  // 2^-149 is the smallest subnormal float, which is what the literal 1e-45f rounds to.
  EXPECT_EQ(floatResult(54, newFloat(1.0f), {si(-149)}), 1e-45f);
  expectFailure(54, newFloat(1.0f), {newFloat(2.0f)});
}

TEST_F(Floats, FloatFunctionsPowerAndDecimalLogarithm) {
  EXPECT_EQ(floatResult(603, newFloat(2.0f)), sqrtf(2.0f));
  EXPECT_EQ(floatResult(600, newFloat(0.5f)), sinf(0.5f));
  EXPECT_EQ(floatResult(591, newFloat(0.5f)), cosf(0.5f));
  EXPECT_EQ(floatResult(601, newFloat(0.5f)), tanf(0.5f));
  EXPECT_EQ(floatResult(592, newFloat(0.5f)), asinf(0.5f));
  EXPECT_EQ(floatResult(593, newFloat(0.5f)), acosf(0.5f));
  EXPECT_EQ(floatResult(602, newFloat(0.5f)), atanf(0.5f));
  EXPECT_EQ(floatResult(604, newFloat(10.0f)), logf(10.0f));
  EXPECT_EQ(floatResult(605, newFloat(1.0f)), expf(1.0f));
  expectFailure(592, newFloat(2.0f));
  // Fails although (-2)^2 is 4: this power primitive refuses a negative receiver with a finite
  // power. The Double one, 585, accepts it.
  expectFailure(606, newFloat(-2.0f), {si(2)});
  EXPECT_EQ(floatResult(606, newFloat(2.0f), {newFloat(0.5f)}), (float)std::sqrt(2.0));
  EXPECT_EQ(floatResult(606, newFloat(2.0f), {si(10)}), 1024.0f);
  EXPECT_EQ(callPrimitive(609, newFloat(1000.0f)).value, si(3));
  EXPECT_EQ(callPrimitive(609, newFloat(999.0f)).value, si(2));
  // The logarithm is floored, not truncated: log10(0.05) is about -1.3 and gives -2.
  EXPECT_EQ(callPrimitive(609, newFloat(0.05f)).value, si(-2));
  expectFailure(609, newFloat(0.0f));
  expectFailure(609, newFloat(-5.0f));
  Oop inf = newFloat(fInf);
  expectFailure(609, inf);
  IEEEMode ieee;
  // In IEEE mode the answer for zero is a Float object, not a SmallInteger, hence floatResult; an
  // infinite receiver is answered as itself.
  EXPECT_EQ(floatResult(609, newFloat(0.0f)), -fInf);
  EXPECT_EQ(callPrimitive(609, inf).value, inf);
  // A negative receiver still fails with a finite power; an infinite one goes to pow.
  expectFailure(606, newFloat(-2.0f), {si(2)});
  EXPECT_EQ(floatResult(606, newFloat(-0.5f), {newFloat(fInf)}), 0.0f);
}

TEST_F(Floats, ArgumentsMustBeSmallIntegersOrOfTheReceiversClass) {
  Oop floatSubclass = bootMakeClass("FloatSub", sysOop(floatClassX), cfIndexable);
  Oop sub = newFloatObject(floatSubclass, 1.5f);
  Oop plain = newFloat(1.5f), dbl = newDouble(1.5);
  for (int prim : {41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 606}) {
    expectFailure(prim, plain, {dbl});
    expectFailure(prim, plain, {nilOop()});
    // A subclass receiver rejects a plain Float, so the classes must match exactly and inheritance
    // does not count.
    expectFailure(prim, sub, {plain});
  }
  // Results take the receiver's class.
  PrimOutcome out = callPrimitive(41, sub, {sub});
  // Must stop the test here, because a failed outcome carries an error code that cannot be unboxed
  // below.
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(classOf(out.value), floatSubclass);
  EXPECT_EQ(floatValueOf(out.value), 3.0f);
}

TEST_F(Floats, DoubleArithmeticAndComparisons) {
  Oop half = newFloat(0.5f);
  // Unlike the Float primitives, which reject a Double, these widen a Float argument to double.
  EXPECT_EQ(doubleResult(561, newDouble(0.1), {half}), 0.1 + 0.5);
  EXPECT_EQ(doubleResult(561, newDouble(0.1), {newDouble(0.2)}), 0.1 + 0.2);
  EXPECT_EQ(doubleResult(562, newDouble(1.0), {si(3)}), -2.0);
  EXPECT_EQ(doubleResult(569, newDouble(0.1), {newFloat(0.1f)}), 0.1 * (double)0.1f);
  EXPECT_EQ(doubleResult(570, newDouble(1.0), {si(3)}), 1.0 / 3);
  EXPECT_EQ(doubleResult(589, si(-7)), -7.0);
  expectFailure(570, newDouble(1.0), {si(0)});
  expectFailure(569, newDouble(1e300), {newDouble(1e10)});
  expectFailure(561, newDouble(1.0), {nilOop()});
  Oop nan = newDouble(dNaN);
  for (int prim : {563, 564, 565, 566, 567}) EXPECT_EQ(callPrimitive(prim, nan, {nan}).value, falseOop()) << prim;
  EXPECT_EQ(callPrimitive(568, nan, {nan}).value, trueOop());
  EXPECT_EQ(callPrimitive(563, newDouble(0.4), {half}).value, trueOop());
  EXPECT_EQ(callPrimitive(567, newDouble(0.5), {half}).value, trueOop());
  // Widening 0.1f gives about 0.1000000015, which is not the double 0.1.
  EXPECT_EQ(callPrimitive(567, newDouble(0.1), {newFloat(0.1f)}).value, falseOop());
  EXPECT_EQ(callPrimitive(566, newDouble(3.0), {si(3)}).value, trueOop());
  IEEEMode ieee;
  EXPECT_EQ(doubleResult(570, newDouble(-1.0), {si(0)}), -dInf);
}

TEST_F(Floats, DoubleTruncationRoundingFractionAndExponent) {
  struct IntCase {
    int prim;
    double v;
    int32_t result;
  };
  // 0.49999999999999994 is the largest double below 0.5; adding 0.5 to it rounds up to 1.0, so
  // rounding by adding a half would wrongly give 1. The exponent cases follow the field less 1023:
  // 0 - 1023 = -1023 for a subnormal, 2047 - 1023 = 1024 for infinity.
  const IntCase ints[] = {
      {571, 3.7, 3},   {571, -3.7, -3},  {571, 536870911.9, 536870911},
      {575, 2.5, 3},   {575, -2.5, -3},  {575, 0.49999999999999994, 0}, {575, 536870910.5, 536870911},
      {573, 0.0, 0},   {573, -0.0, 0},   {573, 0.5, -1},                {573, 1e-310, -1023},
      {573, dInf, 1024}, {587, 1000.0, 3}, {587, 0.001, -3},
  };
  for (const IntCase &c : ints) EXPECT_EQ(callPrimitive(c.prim, newDouble(c.v)).value, si(c.result)) << c.prim << " " << c.v;
  for (double v : {536870912.0, dInf, dNaN}) {
    expectFailure(571, newDouble(v));
    expectFailure(575, newDouble(v));
  }
  // Truncation would still fit, but rounding gives 2^29, outside the SmallInteger range.
  expectFailure(575, newDouble(536870911.5));
  Oop quarter = newDouble(0.25);
  EXPECT_EQ(callPrimitive(572, quarter).value, quarter);
  EXPECT_EQ(doubleResult(572, newDouble(-1.75)), -0.75);
  // 2^40 + 0.5 has a fraction, but its integer part exceeds a SmallInteger, and the primitive
  // fails. 2^60 is too large to hold any fraction bits and answers zero.
  expectFailure(572, newDouble(1099511627776.5));
  EXPECT_EQ(doubleResult(572, newDouble(1152921504606846976.0)), 0.0);
  EXPECT_EQ(doubleResult(572, newDouble(dNaN)), 0.0);
  // 0.75 * 2^-1072 equals 3 * 2^-1074, three units of the smallest subnormal, so the result is
  // exact only if scaling loses no bits on the way.
  EXPECT_EQ(doubleResult(574, newDouble(0.75), {si(-1074 + 2)}), 0.75 * std::ldexp(1.0, -1072));
  expectFailure(574, newDouble(1.0), {si(1024)});
}

TEST_F(Floats, DoubleFunctionsAndPower) {
  const double x = 0.3;
  // The declared pointer type selects the double overload of each function. The input 0.3 lies in
  // the domain of them all, so none fails with IEEE mode off.
  const std::pair<int, double (*)(double)> functions[] = {
      {576, std::sin}, {577, std::cos}, {578, std::tan}, {579, std::asin}, {580, std::acos},
      {581, std::atan}, {582, std::sqrt}, {583, std::log}, {584, std::exp},
  };
  for (auto [prim, f] : functions) EXPECT_EQ(doubleResult(prim, newDouble(x)), f(x)) << prim;
  EXPECT_EQ(doubleResult(585, newDouble(-2.0), {si(2)}), 4.0);
  expectFailure(585, newDouble(-2.0), {newDouble(0.5)});
  expectFailure(583, newDouble(-1.0));
  expectFailure(587, newDouble(0.0));
  IEEEMode ieee;
  EXPECT_TRUE(std::isnan(doubleResult(585, newDouble(-2.0), {newDouble(0.5)})));
  Oop inf = newDouble(dInf);
  EXPECT_EQ(callPrimitive(587, inf).value, inf);
}

TEST_F(Floats, ConversionsBetweenFloatAndDouble) {
  EXPECT_EQ(floatResult(588, newDouble(1.5)), 1.5f);
  EXPECT_EQ(floatResult(588, newDouble(0.1)), 0.1f);
  expectFailure(588, newDouble(1e300));
  expectFailure(588, newDouble(dNaN));
  EXPECT_EQ(doubleResult(560, sysOop(doubleClassX), {si(3)}), 3.0);
  EXPECT_EQ(doubleResult(560, sysOop(doubleClassX), {newFloat(0.1f)}), (double)0.1f);
  // The class-side conversion takes a SmallInteger or a Float; an argument that is already a
  // Double is refused.
  expectFailure(560, sysOop(doubleClassX), {newDouble(3.0)});
  IEEEMode ieee;
  EXPECT_EQ(floatResult(588, newDouble(1e300)), fInf);
}

TEST_F(Floats, CastOopToFiniteDouble) {
  // The sentinel shows that a refused cast leaves the output untouched; it is checked after the
  // four refusals.
  double d = 99.0;
  EXPECT_EQ(castOopToFiniteDouble(newDouble(dNaN), &d), 0);
  EXPECT_EQ(castOopToFiniteDouble(newFloat(fInf), &d), 0);
  EXPECT_EQ(castOopToFiniteDouble(nilOop(), &d), 0);
  EXPECT_EQ(castOopToFiniteDouble(characterOop(65), &d), 0);
  EXPECT_EQ(d, 99.0);
  EXPECT_EQ(castOopToFiniteDouble(si(-5), &d), 1);
  EXPECT_EQ(d, -5.0);
  EXPECT_EQ(castOopToFiniteDouble(newFloat(0.1f), &d), 1);
  EXPECT_EQ(d, (double)0.1f);
  EXPECT_EQ(castOopToFiniteDouble(newDouble(2.5), &d), 1);
  EXPECT_EQ(d, 2.5);
  uint64_t one = bits(1.0), inf = bits(dInf);
  // These helpers take the low word first and the high word, with sign and exponent, second.
  EXPECT_TRUE(isFiniteDouble((uint32_t)one, (uint32_t)(one >> 32)));
  EXPECT_FALSE(isFiniteDouble((uint32_t)inf, (uint32_t)(inf >> 32)));
  uint64_t tiny = bits(1e-320);
  EXPECT_EQ(doubleSmalltalkExponent((uint32_t)tiny, (uint32_t)(tiny >> 32)), -1023);
  // The high word alone sets the sign bit, so this is -0.0, whose exponent is 0 like that of 0.0.
  EXPECT_EQ(doubleSmalltalkExponent(0, 0x80000000u), 0);
  EXPECT_EQ(loadSmallDoubleFromOop(newDouble(5.0)), 0.0);
  EXPECT_EQ(loadNZSmallDoubleFromOop(si(5)), 0.0);
}

}  // namespace

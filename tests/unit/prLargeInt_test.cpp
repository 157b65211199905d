// Large integer primitives: edge cases, normalisation, every operation
// against 64-bit C arithmetic over random operands with a fixed seed, and
// identities over numbers of hundreds of bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "heapFixture.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "prim/prLargeInt.h"
#include "primHarness.h"
#include "stack/vmRequests.h"

namespace {

using i128 = int64_t;
using u128 = uint64_t;

Oop si(int32_t v) { return smallIntegerOop(v); }

u128 magnitudeOf(i128 v) { return v < 0 ? (u128)0 - (u128)v : (u128)v; }

// A LargeInteger of the given sign holding the magnitude in exactly that many
// bytes (fewer than its significant bytes are never asked for).
Oop largeWithBytes(bool negative, u128 magnitude, uint32_t bytes) {
  Oop cls = sysOop(negative ? largeNegativeIntegerClassX : largePositiveIntegerClassX);
  ObjectHeader *h = allocZeroedBytes(cls, bytes, fImmutable);
  for (uint32_t i = 0; i < bytes && i < 8; i++) bytesOf(h)[i] = (uint8_t)(magnitude >> (8 * i));
  return oopOf(h);
}

uint32_t significantBytes(u128 m) {
  uint32_t n = 0;
  for (; m; m >>= 8) n++;
  return n;
}

// The normalised integer object of a value, as the image holds it.
Oop integerOop(i128 v) {
  if (v >= smallIntegerMin && v <= smallIntegerMax) return si((int32_t)v);
  u128 m = magnitudeOf(v);
  return largeWithBytes(v < 0, m, significantBytes(m));
}

// The value of a result, checking that it is normalised; false when it is not.
bool valueOf(Oop o, i128 &v, std::string &why) {
  if (isSmallInteger(o)) {
    v = smallIntegerValue(o);
    return true;
  }
  if (!isHeapOop(o)) return why = "not an integer", false;
  ObjectHeader *h = hdr(o);
  bool negative = classOf(o) == sysOop(largeNegativeIntegerClassX);
  if (!negative && classOf(o) != sysOop(largePositiveIntegerClassX)) return why = "wrong class", false;
  uint32_t n = byteSize(h);
  if (!n || !bytesOf(h)[n - 1]) return why = "top byte zero", false;
  if (n > 8) return why = "too long", false;
  for (uint32_t i = n; i < wordSize(h) * 4; i++)
    if (bytesOf(h)[i]) return why = "padding not zero", false;
  u128 m = 0;
  for (uint32_t i = n; i-- > 0;) m = m << 8 | bytesOf(h)[i];
  v = negative ? -(i128)m : (i128)m;
  if (v >= smallIntegerMin && v <= smallIntegerMax) return why = "fits a SmallInteger", false;
  if (!isImmutableObj(h)) return why = "not immutable", false;
  return true;
}

std::string text(i128 v) {
  if (v == 0) return "0";
  std::string s;
  u128 m = magnitudeOf(v);
  while (m) {
    s.insert(s.begin(), (char)('0' + (int)(m % 10)));
    m /= 10;
  }
  return v < 0 ? "-" + s : s;
}

// The objects that one step of a randomised test makes are garbage once it
// is checked: eden is rewound, so that a long run needs no collector.
struct EdenRewind {
  uint32_t cur = eden.cur;
  ~EdenRewind() { eden.cur = cur; }
};

struct LargeInts : HeapTest {
  // The value a primitive answers, which must be normalised.
  i128 run(int prim, Oop rcvr, Oop arg) {
    PrimOutcome out = callPrimitive(prim, rcvr, {arg});
    EXPECT_FALSE(out.failed) << "primitive " << prim;
    i128 v = 0;
    std::string why;
    EXPECT_TRUE(valueOf(out.value, v, why)) << "primitive " << prim << ": " << why;
    return v;
  }
  Oop failureOf(int prim, Oop rcvr, Oop arg) {
    PrimOutcome out = callPrimitive(prim, rcvr, {arg});
    EXPECT_TRUE(out.failed) << "primitive " << prim;
    return out.value;
  }
};

const i128 two29 = (i128)1 << 29;
const i128 two32 = (i128)1 << 32;
const i128 two40 = (i128)1 << 40;

TEST_F(LargeInts, EdgeCases) {
  struct Case {
    int prim;
    i128 receiver, argument, result;
  };
  const Case cases[] = {
      {22, two32, two32 - 1, 1},
      {22, two29, 1, two29 - 1},
      {21, two29, -1, two29 - 1},
      {21, -two29 - 1, 1, -two29},
      {21, two32 - 1, 1, two32},
      {21, -(two32 - 1), -1, -two32},
      {22, -two40, two40, -2 * two40},
      {30, two40, 256, two32},
      {30, -two40, 256, -two32},
      {33, two40 + 7, -256, -two32},
      {33, two40 * 3 + 5, two40, 3},
      {31, two40 * 3 + 5, two40, 5},
      {31, -(two40 * 3 + 5), -two40, -5},
      {31, two40 + 5, 1000, (two40 + 5) % 1000},
      {32, two40 * 7 + 5, two40, 7},
      {31, two29, two40, two29},
      {29, two29, 2, two29 * 2},
      {29, -two32, two29, -two32 * two29},
      {34, -(two32 + 1), 255, 255},
      {34, -(two32 + 256), 255, 0},
      {34, two32 + 255, -256, two32},
      {35, -two40, 1, -two40 + 1},
      {36, two40, two40, 0},
      {36, two32, -1, -(two32 + 1)},
      {37, two32, -40, 0},
      {37, two32, -4, two32 >> 4},
      {37, two29, 3, two29 << 3},
      {37, -two29 - 1, 30, (-two29 - 1) * ((i128)1 << 30)},
      {38, two40 * 9, 12, 12},
      {38, two40 * 9, two32 * 6 + 6, 6},
  };
  for (const Case &c : cases)
    EXPECT_EQ(text(run(c.prim, integerOop(c.receiver), integerOop(c.argument))), text(c.result))
        << "primitive " << c.prim << " " << text(c.receiver) << " " << text(c.argument);
}

TEST_F(LargeInts, NegativeMinimumNormalisesToSmallInteger) {
  Oop minMagnitude = largeWithBytes(true, two29, 4);
  EXPECT_EQ(callPrimitive(22, minMagnitude, {si(0)}).value, si(smallIntegerMin));
  EXPECT_EQ(normalizeLargeInt(hdr(minMagnitude)), si(smallIntegerMin));
  Oop above = largeWithBytes(true, two29 + 1, 4);
  EXPECT_EQ(normalizeLargeInt(hdr(above)), above);
  Oop positive = largeWithBytes(false, two29, 4);
  EXPECT_EQ(normalizeLargeInt(hdr(positive)), positive);
}

TEST_F(LargeInts, NormalisationShrinksInPlaceOrCopies) {
  // Same word count: the size is rewritten in place.
  Oop sameWords = largeWithBytes(false, two32, 8);
  EXPECT_EQ(normalizeLargeInt(hdr(sameWords)), sameWords);
  EXPECT_EQ(byteSize(hdr(sameWords)), 5u);
  // Fewer words: a trimmed copy.
  Oop fewerWords = largeWithBytes(false, two32, 12);
  Oop copy = normalizeLargeInt(hdr(fewerWords));
  ASSERT_NE(copy, fewerWords);
  EXPECT_EQ(byteSize(hdr(copy)), 5u);
  EXPECT_TRUE(isImmutableObj(hdr(copy)));
  // A body with a size word that drops below 2016 bytes is copied; one that
  // stays at or above keeps its block.
  Oop big = largeWithBytes(false, 1, 2100);
  bytesOf(hdr(big))[1999] = 7;
  Oop small = normalizeLargeInt(hdr(big));
  ASSERT_NE(small, big);
  EXPECT_EQ(sizeCode(hdr(small)), 2000u);
  Oop stays = largeWithBytes(false, 1, 2052);
  bytesOf(hdr(stays))[2049] = 7;
  EXPECT_EQ(normalizeLargeInt(hdr(stays)), stays);
  EXPECT_EQ(byteSize(hdr(stays)), 2050u);
}

TEST_F(LargeInts, Comparisons) {
  const i128 values[] = {-two40, -two32, -two29 - 1, -5, 0, 7, two29, two32 - 1, two32, two40};
  for (i128 a : values) {
    if (a > -two29 - 1 && a < two29) continue;  // receivers are LargeIntegers
    for (i128 b : values) {
      Oop ra = integerOop(a), rb = integerOop(b);
      EXPECT_EQ(callPrimitive(23, ra, {rb}).value, booleanOop(a < b));
      EXPECT_EQ(callPrimitive(24, ra, {rb}).value, booleanOop(a > b));
      EXPECT_EQ(callPrimitive(25, ra, {rb}).value, booleanOop(a <= b));
      EXPECT_EQ(callPrimitive(26, ra, {rb}).value, booleanOop(a >= b));
      EXPECT_EQ(callPrimitive(27, ra, {rb}).value, booleanOop(a == b));
      EXPECT_EQ(callPrimitive(28, ra, {rb}).value, booleanOop(a != b));
    }
  }
}

TEST_F(LargeInts, Failures) {
  Oop pos = integerOop(two40), neg = integerOop(-two40);
  Oop byteArray = oopOf(allocZeroedBytes(sysOop(byteArrayClassX), 4, flagsBytes));
  for (int prim = 21; prim <= 36; prim++) {
    EXPECT_EQ(failureOf(prim, pos, nilOop()), PrimitiveErrorCodes(pfBadArgument)) << prim;
    EXPECT_EQ(failureOf(prim, pos, byteArray), PrimitiveErrorCodes(pfBadArgument)) << prim;
  }
  for (int prim = 30; prim <= 33; prim++) EXPECT_EQ(failureOf(prim, pos, si(0)), PrimitiveErrorCodes(pfGeneric));
  EXPECT_EQ(failureOf(30, integerOop(two40 + 1), si(256)), PrimitiveErrorCodes(pfGeneric));
  EXPECT_EQ(failureOf(31, pos, si(-3)), PrimitiveErrorCodes(pfGeneric));
  EXPECT_EQ(failureOf(32, pos, si(-3)), PrimitiveErrorCodes(pfGeneric));
  EXPECT_EQ(failureOf(32, neg, si(3)), PrimitiveErrorCodes(pfGeneric));
  EXPECT_EQ(failureOf(37, neg, si(-1)), PrimitiveErrorCodes(pfGeneric));
  EXPECT_EQ(failureOf(37, pos, integerOop(two40)), PrimitiveErrorCodes(pfGeneric));
  EXPECT_EQ(failureOf(38, pos, neg), PrimitiveErrorCodes(pfBadArgument));
  EXPECT_EQ(failureOf(38, pos, nilOop()), PrimitiveErrorCodes(pfBadArgument));
  EXPECT_EQ(failureOf(39, si(4), pos), PrimitiveErrorCodes(pfBadArgument));
  EXPECT_EQ(failureOf(39, si(smallIntegerMin), si(0)), PrimitiveErrorCodes(pfGeneric));
  EXPECT_EQ(failureOf(39, si(smallIntegerMin), si(smallIntegerMin)), PrimitiveErrorCodes(pfGeneric));
}

TEST_F(LargeInts, AnswersThatNeedNoNewObject) {
  Oop pos = integerOop(two40), odd = integerOop(two40 + 0x1234);
  uint32_t before = eden.cur;
  EXPECT_EQ(callPrimitive(29, pos, {si(0)}).value, si(0));
  EXPECT_EQ(callPrimitive(34, pos, {si(0xFF)}).value, si(0));
  EXPECT_EQ(callPrimitive(34, odd, {si(0xFF)}).value, si(0x34));
  EXPECT_EQ(eden.cur, before);
  EXPECT_EQ(callPrimitive(37, pos, {si(0)}).value, pos);
  EXPECT_EQ(callPrimitive(31, pos, {integerOop(two40 * 1000)}).value, pos);
  // gcd(2^40 * 3, 2^35 * 3) is the argument itself.
  Oop arg = integerOop(((i128)1 << 35) * 3);
  EXPECT_EQ(callPrimitive(38, integerOop(two40 * 3), {arg}).value, arg);
  EXPECT_EQ(callPrimitive(38, pos, {si(0)}).value, pos);
  EXPECT_EQ(callPrimitive(39, si(12), {si(-18)}).value, si(6));
  EXPECT_EQ(callPrimitive(39, si(0), {si(-5)}).value, si(5));
  EXPECT_EQ(callPrimitive(39, si(-7), {si(0)}).value, si(7));
}

int pollsServed;
void countPoll() { pollsServed++; }

// Serving requests when a result is made needs a committed frame, so it is
// run through the real glue (glue_test); comparisons make nothing and leave
// requests alone.
TEST_F(LargeInts, ComparisonsLeaveRequestsPending) {
  pollsServed = 0;
  userPollHandler = countPoll;
  setRequest(reqUserPoll);
  EXPECT_EQ(callPrimitive(23, integerOop(two40), {si(1)}).value, falseOop());
  EXPECT_EQ(pollsServed, 0);
  EXPECT_TRUE(isRequested(reqUserPoll));
  clearRequest(reqUserPoll);
  anyAck = anyReq;
  userPollHandler = nullptr;
}

// Random operands of random bit length up to the given bound and random sign.
struct Operands {
  std::mt19937_64 rng{20261214};
  i128 draw(int maxBits, bool allowSmall = true) {
    for (;;) {
      int bits = 1 + (int)(rng() % (uint64_t)maxBits);
      u128 low = ((u128)1 << (bits - 1)) - 1;
      u128 m = (rng() & low) | (u128)1 << (bits - 1);
      // Sometimes runs of one or zero bits, which stress carries and borrows.
      if (rng() % 4 == 0) m |= low;
      if (rng() % 4 == 0) m &= ~(low & ~(u128)0xFF);
      i128 v = (rng() & 1) ? -(i128)m : (i128)m;
      if (allowSmall || v < -two29 || v >= two29) return v;
    }
  }
};

u128 gcdOf(u128 a, u128 b) {
  while (b) {
    u128 r = a % b;
    a = b;
    b = r;
  }
  return a;
}

TEST_F(LargeInts, AgreeWith64BitArithmetic) {
  Operands ops;
  for (int i = 0; i < 5000; i++) {
    EdenRewind rewind;
    i128 a = ops.draw(62, false), b = ops.draw(62);
    std::string where = text(a) + " " + text(b);
    Oop ra = integerOop(a), rb = integerOop(b);
    EXPECT_EQ(text(run(21, ra, rb)), text(a + b)) << where;
    EXPECT_EQ(text(run(22, ra, rb)), text(a - b)) << where;
    EXPECT_EQ(text(run(34, ra, rb)), text(a & b)) << where;
    EXPECT_EQ(text(run(35, ra, rb)), text(a | b)) << where;
    EXPECT_EQ(text(run(36, ra, rb)), text(a ^ b)) << where;
    EXPECT_EQ(callPrimitive(23, ra, {rb}).value, booleanOop(a < b)) << where;
    EXPECT_EQ(callPrimitive(27, ra, {rb}).value, booleanOop(a == b)) << where;
    if (b != 0) {
      EXPECT_EQ(text(run(33, ra, rb)), text(a / b)) << where;
      if ((a < 0) == (b < 0)) {
        EXPECT_EQ(text(run(32, ra, rb)), text(a / b)) << where;
        EXPECT_EQ(text(run(31, ra, rb)), text(a % b)) << where;
      }
      Oop multiple = integerOop(a / b * b);
      if (!isSmallInteger(multiple)) {
        EXPECT_EQ(text(run(30, multiple, rb)), text(a / b)) << where;
      }
    }
    int bits = 30 + (int)(ops.rng() % 32);
    i128 c = ops.draw(bits, false), d = ops.draw(62 - bits);
    EXPECT_EQ(text(run(29, integerOop(c), integerOop(d))), text(c * d)) << text(c) << " " << text(d);
    int shift = (int)(ops.rng() % (63 - bits));
    EXPECT_EQ(text(run(37, integerOop(c), si(shift))), text(c * ((i128)1 << shift))) << text(c) << " " << shift;
    shift = (int)(ops.rng() % 70);
    if (a > 0) {
      EXPECT_EQ(text(run(37, ra, si(-shift))), text(shift < 63 ? a >> shift : 0)) << where << " " << shift;
    }
    // gcd with an argument of the receiver's class, or a SmallInteger.
    i128 g = b;
    if (!isSmallInteger(rb) && (b < 0) != (a < 0)) g = -b;
    if (g != 0) {
      PrimOutcome out = callPrimitive(38, ra, {integerOop(g)});
      ASSERT_FALSE(out.failed) << where;
      i128 v;
      std::string why;
      ASSERT_TRUE(valueOf(out.value, v, why)) << where << ": " << why;
      EXPECT_EQ(text(magnitudeOf(v)), text(gcdOf(magnitudeOf(a), magnitudeOf(g)))) << where;
    }
  }
}

// Equal integers, either of which may be a SmallInteger.
bool sameInteger(Oop a, Oop b) {
  if (isSmallInteger(a)) return a == b;
  return callPrimitive(27, a, {b}).value == trueOop();
}

// A LargeInteger made from 32-bit words, least significant first.
Oop fromWords(const std::vector<uint32_t> &words) {
  Oop o = largeWithBytes(false, 0, (uint32_t)words.size() * 4);
  memcpy(bodyOf(hdr(o)), words.data(), words.size() * 4);
  return normalizeLargeInt(hdr(o));
}

// Divisions whose first quotient estimate is one too large, so that the
// divisor is added back.
TEST_F(LargeInts, DivisionsThatAddBack) {
  struct Case {
    std::vector<uint32_t> dividend, divisor, quotient, remainder;
  };
  const Case cases[] = {
      {{0, 0, 0x80000000, 0x7fff}, {1, 0, 0x8000}, {0xfffeffff}, {0x00010001, 0xffffffff, 0x7fff}},
      {{3, 0, 0x80000000, 0}, {1, 0, 0x20000000}, {3}, {0, 0, 0x20000000}},
      {{0, 0, 0x8000, 0x7fff}, {1, 0, 0x8000}, {0xfffe0000}, {0x00020000, 0xffffffff, 0x7fff}},
      {{0, 0xfffe, 0, 0x8000}, {0xffff, 0, 0x8000}, {0xffffffff}, {0x0000ffff, 0xffffffff, 0x7fff}},
  };
  for (const Case &c : cases) {
    Oop u = fromWords(c.dividend), v = fromWords(c.divisor);
    EXPECT_TRUE(sameInteger(callPrimitive(33, u, {v}).value, fromWords(c.quotient)));
    EXPECT_TRUE(sameInteger(callPrimitive(31, u, {v}).value, fromWords(c.remainder)));
  }
}

// Numbers far beyond 64 bits, through identities: (a * b + r) divided by b
// gives a and r, shifts undo each other, and a common factor divides the gcd.
TEST_F(LargeInts, IdentitiesOnLongNumbers) {
  Operands ops;
  auto longNumber = [&](uint32_t bytes, bool negative) {
    Oop o = largeWithBytes(negative, 0, bytes);
    for (uint32_t i = 0; i < bytes; i++) bytesOf(hdr(o))[i] = (uint8_t)ops.rng();
    bytesOf(hdr(o))[bytes - 1] |= 1;
    return normalizeLargeInt(hdr(o));
  };
  for (int i = 0; i < 200; i++) {
    EdenRewind rewind;
    uint32_t na = 5 + (uint32_t)(ops.rng() % 300), nb = 5 + (uint32_t)(ops.rng() % 100);
    Oop a = longNumber(na, ops.rng() & 1), b = longNumber(nb, false);
    Oop r = longNumber(1 + (uint32_t)(ops.rng() % (nb - 1)), false);
    Oop ab = callPrimitive(29, a, {b}).value;
    bool negative = classOf(a) == sysOop(largeNegativeIntegerClassX);
    Oop abr = callPrimitive(negative ? 22 : 21, ab, {r}).value;
    Oop q = callPrimitive(33, abr, {b}).value;
    EXPECT_TRUE(sameInteger(q, a)) << i;
    if (!negative) {
      EXPECT_TRUE(sameInteger(callPrimitive(31, abr, {b}).value, r)) << i;
    }
    EXPECT_TRUE(sameInteger(callPrimitive(30, ab, {b}).value, a)) << i;
    int shift = (int)(ops.rng() % 200);
    Oop shifted = callPrimitive(37, b, {si(shift)}).value;
    EXPECT_TRUE(sameInteger(callPrimitive(37, shifted, {si(-shift)}).value, b)) << i;
    // gcd(b * c, r * c) is a multiple of c that divides both.
    Oop c = longNumber(5 + (uint32_t)(ops.rng() % 20), false);
    Oop bc = callPrimitive(29, b, {c}).value, rc = callPrimitive(29, c, {r}).value;
    Oop g = callPrimitive(38, bc, {rc}).value;
    EXPECT_EQ(callPrimitive(31, g, {c}).value, si(0)) << i;
    EXPECT_EQ(callPrimitive(31, bc, {g}).value, si(0)) << i;
    EXPECT_EQ(callPrimitive(31, rc, {g}).value, si(0)) << i;
  }
}

}  // namespace

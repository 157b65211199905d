// SmallInteger primitives 1-18 and 55-58, and the registration of the numeric sets.
//
// The receiver of these primitives is a SmallInteger when they are called
// from SmallInteger's methods, but the image may name the numbers in a method
// of any class: registration wraps each in a receiver test (entry 4), which
// the bodies below then rely on. The argument is tested by bit 1 of its
// word, which among the valid tags only SmallIntegers have. The translated
// forms of 1-17 call these functions as their out-of-line path, so the
// inline code must answer exactly what they answer.
#include "prim/prArithmetic.h"

#include <cstring>
#include <initializer_list>

#include "ext/exConvert.h"
#include "ext/exUserPrim.h"
#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "prim/prByteOrder.h"
#include "prim/prDouble.h"
#include "prim/prFloat.h"
#include "prim/prHash.h"
#include "prim/prLargeInt.h"
#include "prim/prLinkRegistry.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/prim/prArithmetic";

namespace {

inline bool argIsSmallInteger(Oop arg) { return (arg & 2) != 0; }
inline int32_t value(Oop o) { return smallIntegerValue(o); }

Oop badArgument() { return fail(pfBadArgument); }
Oop outOfRange() { return fail(pfGeneric); }

// In range when value + 2^29, taken as unsigned, does not exceed 2^30 - 1.
inline bool inRange(int64_t v) { return fitsSmallInteger(v); }

Oop answerInt(int64_t v) { return inRange(v) ? smallIntegerOop((int32_t)v) : outOfRange(); }

Oop primAdd(Oop rcvr, Oop arg) {
  return argIsSmallInteger(arg) ? answerInt((int64_t)value(rcvr) + value(arg)) : badArgument();
}

Oop primSubtract(Oop rcvr, Oop arg) {
  return argIsSmallInteger(arg) ? answerInt((int64_t)value(rcvr) - value(arg)) : badArgument();
}

// Comparisons of the tagged words: the tag does not change the order.
template <bool (*compare)(int32_t, int32_t)>
Oop primCompare(Oop rcvr, Oop arg) {
  return argIsSmallInteger(arg) ? booleanOop(compare((int32_t)rcvr, (int32_t)arg)) : badArgument();
}
bool lessThan(int32_t a, int32_t b) { return a < b; }
bool greaterThan(int32_t a, int32_t b) { return a > b; }
bool atMost(int32_t a, int32_t b) { return a <= b; }
bool atLeast(int32_t a, int32_t b) { return a >= b; }
bool equal(int32_t a, int32_t b) { return a == b; }
bool notEqual(int32_t a, int32_t b) { return a != b; }

Oop primMultiply(Oop rcvr, Oop arg) {
  if (!argIsSmallInteger(arg)) return badArgument();
  int32_t a = value(rcvr), b = value(arg);
  if ((uint32_t)a <= 0x3FFF && (uint32_t)b <= 0x3FFF) return smallIntegerOop(a * b);
  return answerInt((int64_t)a * b);
}

bool badDivisor(Oop arg) { return !argIsSmallInteger(arg) || value(arg) == 0; }

Oop primExactQuotient(Oop rcvr, Oop arg) {
  if (badDivisor(arg)) return badArgument();
  int64_t a = value(rcvr), b = value(arg);
  if (a % b != 0) return outOfRange();
  return answerInt(a / b);
}

Oop primFlooredRemainder(Oop rcvr, Oop arg) {
  if (badDivisor(arg)) return badArgument();
  int64_t a = value(rcvr), b = value(arg);
  int64_t r = a % b;
  if ((a < 0) != (b < 0) && r != 0) r += b;
  return smallIntegerOop((int32_t)r);
}

Oop primFlooredQuotient(Oop rcvr, Oop arg) {
  if (badDivisor(arg)) return badArgument();
  int64_t a = value(rcvr), b = value(arg);
  int64_t q;
  if ((a < 0) == (b < 0))
    q = a / b;
  else if (a >= 0)
    q = (a - 1 - b) / b;
  else
    q = (a - (b - 1)) / b;
  return answerInt(q);
}

Oop primTruncatedQuotient(Oop rcvr, Oop arg) {
  if (badDivisor(arg)) return badArgument();
  return answerInt((int64_t)value(rcvr) / value(arg));
}

Oop primBitAnd(Oop rcvr, Oop arg) { return argIsSmallInteger(arg) ? rcvr & arg : badArgument(); }
Oop primBitOr(Oop rcvr, Oop arg) { return argIsSmallInteger(arg) ? (rcvr | arg) | 3 : badArgument(); }
Oop primBitXor(Oop rcvr, Oop arg) { return argIsSmallInteger(arg) ? (rcvr ^ arg) | 3 : badArgument(); }

// A right shift by -n (0 < -n), rounding towards negative infinity.
Oop shiftRight(int32_t v, int32_t n) {
  if (n < -29) return smallIntegerOop(v < 0 ? -1 : 0);
  return smallIntegerOop(v >> -n);
}

Oop primShift(Oop rcvr, Oop arg) {
  if (!argIsSmallInteger(arg)) return badArgument();
  int32_t v = value(rcvr), n = value(arg);
  if (n < 0) return shiftRight(v, n);
  // 29 still fits for -1 (giving the smallest SmallInteger); the round trip
  // below refuses every other receiver.
  if (n > 29) return v == 0 ? smallIntegerOop(0) : badArgument();
  uint32_t untagged = rcvr & ~3u;
  uint32_t shifted = untagged << n;
  if ((int32_t)shifted >> n != (int32_t)untagged) return badArgument();
  return shifted | 3;
}

Oop primMakePoint(Oop rcvr, Oop arg) {
  Oop pointClass = sysOop(pointClassX);
  ObjectHeader *point = allocInEdenUnderLimit(pointClass, 8, flagsPointers);
  if (!point) point = allocSmallObj(pointClass, 2, 8, flagsPointers, noFill);
  if (!point) return fail(pfNoMemory);
  storeSlot(point, 0, rcvr, reportedPath, __LINE__);
  storeSlot(point, 1, arg, reportedPath, __LINE__);
  return oopOf(point);
}

// Numeric objects made by primitives are immutable.
Oop answerLarge(int64_t v) {
  Oop result = cSignedToOop((uint32_t)v, (uint32_t)((uint64_t)v >> 32));
  if (!result) return fail(pfNoMemory);
  if (isHeapOop(result)) hdr(result)->flags |= fImmutable;
  return result;
}

Oop primLargeAdd(Oop rcvr, Oop arg) {
  return argIsSmallInteger(arg) ? answerLarge((int64_t)value(rcvr) + value(arg)) : badArgument();
}

// The difference the other way round: argument minus receiver.
Oop primLargeSubtract(Oop rcvr, Oop arg) {
  return argIsSmallInteger(arg) ? answerLarge((int64_t)value(arg) - value(rcvr)) : badArgument();
}

Oop primLargeMultiply(Oop rcvr, Oop arg) {
  return argIsSmallInteger(arg) ? answerLarge((int64_t)value(rcvr) * value(arg)) : badArgument();
}

int significantBits(uint32_t m) {
  int bits = 0;
  for (int step : {16, 8, 4, 2, 1})
    if (m >> step) {
      m >>= step;
      bits += step;
    }
  return m ? bits + 1 : bits;
}

Oop primLargeShift(Oop rcvr, Oop arg) {
  if (!argIsSmallInteger(arg)) return badArgument();
  int32_t v = value(rcvr), n = value(arg);
  if (v == 0) return smallIntegerOop(0);
  if (n < 0) return shiftRight(v, n);
  uint32_t m = v < 0 ? (uint32_t)-(int64_t)v : (uint32_t)v;
  int b = significantBits(m);
  if (b + n <= 29) return smallIntegerOop((int32_t)((int64_t)v << n));

  // m * 2^n in exactly ceil((b + n) / 8) bytes; m lands in the top five.
  uint32_t bytes = (uint32_t)(((uint64_t)b + (uint64_t)n + 7) / 8);
  Oop cls = sysOop(v < 0 ? largeNegativeIntegerClassX : largePositiveIntegerClassX);
  ObjectHeader *large = allocInEdenUnderLimit(cls, bytes, fImmutable);
  if (large)
    memset(bytesOf(large), 0, (bytes + 3) & ~3u);
  else
    large = allocSmallObj(cls, 0, bytes, fImmutable, 0);
  if (!large) return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfNoMemory), bytes));
  uint8_t *body = bytesOf(large);
  // Place m so that its top bit is bit b + n - 1 of the number.
  uint64_t placed = (uint64_t)m << (n % 8);
  uint32_t low = (uint32_t)n / 8;
  for (uint32_t i = 0; placed; i++, placed >>= 8) body[low + i] = (uint8_t)placed;
  return oopOf(large);
}

template <Oop (*op)(Oop, Oop)>
Oop ofSmallInteger(Oop rcvr, Oop arg) {
  return isSmallInteger(rcvr) ? op(rcvr, arg) : fail(pfBadReceiver);
}

}  // namespace

extern "C" void initArithmeticPrims(void) {
  addCPrimitive(1, ofSmallInteger<primAdd>, 1);
  addCPrimitive(2, ofSmallInteger<primSubtract>, 1);
  addCPrimitive(3, ofSmallInteger<primCompare<lessThan>>, 1);
  addCPrimitive(4, ofSmallInteger<primCompare<greaterThan>>, 1);
  addCPrimitive(5, ofSmallInteger<primCompare<atMost>>, 1);
  addCPrimitive(6, ofSmallInteger<primCompare<atLeast>>, 1);
  addCPrimitive(7, ofSmallInteger<primCompare<equal>>, 1);
  addCPrimitive(8, ofSmallInteger<primCompare<notEqual>>, 1);
  addCPrimitive(9, ofSmallInteger<primMultiply>, 1);
  addCPrimitive(10, ofSmallInteger<primExactQuotient>, 1);
  addCPrimitive(11, ofSmallInteger<primFlooredRemainder>, 1);
  addCPrimitive(12, ofSmallInteger<primFlooredQuotient>, 1);
  addCPrimitive(13, ofSmallInteger<primTruncatedQuotient>, 1);
  addCPrimitive(14, ofSmallInteger<primBitAnd>, 1);
  addCPrimitive(15, ofSmallInteger<primBitOr>, 1);
  addCPrimitive(16, ofSmallInteger<primBitXor>, 1);
  addCPrimitive(17, ofSmallInteger<primShift>, 1);
  addCPrimitive(18, primMakePoint, 1);
  addCPrimitive(55, ofSmallInteger<primLargeAdd>, 1);
  addCPrimitive(56, ofSmallInteger<primLargeSubtract>, 1);
  addCPrimitive(57, ofSmallInteger<primLargeMultiply>, 1);
  addCPrimitive(58, ofSmallInteger<primLargeShift>, 1);
}

// Later registrations of a number replace earlier ones, so the order counts.
extern "C" void initPrimitives(void) {
  initFloatPrims();
  initDoublePrims();
  initLargeIntPrims();
  initArithmeticPrims();
  initUserPrimitives();
  initLinkRegistryPrimitives();
  initHashPrimitives();
  initBytePrimitives();
}

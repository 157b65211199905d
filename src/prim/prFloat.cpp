// Float primitives 40-54, 590-593, 600-606 and 609.
//
// A Float is a non-pointer object of 4 body bytes holding an IEEE binary32
// value in little-endian order. The engine is compiled for SSE2 (see the
// toolchain file): a SmallInteger operand converts exactly to double, each
// operation is done in double such that rounding it to single precision when
// the result is stored rounds the exact result once (see forSingle), and
// comparisons with a SmallInteger are exact. The
// elementary functions are the C library's single-precision ones, pow and
// ldexp the double-precision ones. Floating-point exceptions stay masked; a
// result that is not finite fails the primitive unless IEEEInfNaN is set.
// Every failure is entry 0 of PrimitiveErrorCodes, with the primitive's
// argument count. Primitives 40-50 are the out-of-line paths of translated
// forms, which must answer exactly what these functions answer.
#include "prim/prFloat.h"

#include <cmath>
#include <cstring>

#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "prim/prFloatFamily.h"
#include "prim/prFpu.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

ObjectHeader *newNumberObject(Oop cls, uint32_t bytes) {
  ObjectHeader *h = allocInEdenUnderLimit(cls, bytes, fImmutable);
  return h ? h : allocSmallObj(cls, 0, bytes, fImmutable, noFill);
}

}  // namespace

int doubleActualExponentOf(double value) {
  uint64_t bits;
  memcpy(&bits, &value, 8);
  return (int)((bits >> 52) & 0x7FF) - 1023;
}

uint32_t floatBitsOf(float value) {
  uint32_t bits;
  memcpy(&bits, &value, 4);
  return bits;
}

Oop newFloatObject(Oop cls, float value) {
  ObjectHeader *h = newNumberObject(cls, 4);
  if (!h) return 0;
  memcpy(bodyOf(h), &value, 4);
  return oopOf(h);
}

Oop newDoubleObject(Oop cls, double value) {
  ObjectHeader *h = newNumberObject(cls, 8);
  if (!h) return 0;
  memcpy(bodyOf(h), &value, 8);
  return oopOf(h);
}

static bool hasBodyOf(Oop o, uint32_t bytes) {
  return isHeapOop(o) && !hasPointers(hdr(o)) && hdr(o)->dataPtr && byteSize(hdr(o)) == bytes;
}
bool hasFloatBody(Oop o) { return hasBodyOf(o, 4); }
bool hasDoubleBody(Oop o) { return hasBodyOf(o, 8); }
bool isFloatReceiver(Oop o) { return hasFloatBody(o) && isKindOf(o, sysOop(floatClassX)); }
bool isDoubleReceiver(Oop o) { return hasDoubleBody(o) && isKindOf(o, sysOop(doubleClassX)); }

float floatValueOf(Oop floatObject) {
  float v;
  memcpy(&v, bodyOf(hdr(floatObject)), 4);
  return v;
}

double doubleValueOf(Oop doubleObject) {
  double v;
  memcpy(&v, bodyOf(hdr(doubleObject)), 8);
  return v;
}

extern "C" {

int isFiniteFloat(uint32_t bits) { return ((bits >> 23) & 0xFF) != 0xFF; }
int floatActualExponent(uint32_t bits) { return (int)((bits >> 23) & 0xFF) - 127; }
int floatSmalltalkExponent(uint32_t bits) { return (bits & 0x7FFFFFFF) ? floatActualExponent(bits) : 0; }

}  // extern "C"

namespace {

using Value = float;
Value valueOf(Oop rcvr) { return floatValueOf(rcvr); }

// A SmallInteger, or an object of the receiver's class.
bool argumentValue(Oop rcvr, Oop arg, double &out) {
  if (isSmallInteger(arg)) {
    out = smallIntegerValue(arg);
    return true;
  }
  if (!hasFloatBody(arg) || classOf(arg) != classOf(rcvr)) return false;
  out = floatValueOf(arg);
  return true;
}

// The result rounded to single precision, as a new Float of the class, when
// it is finite or IEEEInfNaN lets it through; 0 otherwise.
Oop floatResult(Oop cls, double result) {
  float f = (float)result;
  if (!isFiniteFloat(floatBitsOf(f)) && !IEEEInfNaN) return 0;
  return newFloatObject(cls, f);
}

Oop answer0(Oop result) { return result ? result : fail(pfGeneric); }
Oop answer1(Oop result) { return result ? result : fail(pfGeneric); }

// Sent to a SmallInteger; the image may name it in a method of any class.
Oop primOfSmallInteger(Oop rcvr) {
  if (!isSmallInteger(rcvr)) return fail(pfGeneric);
  return answer0(newFloatObject(sysOop(floatClassX), (float)smallIntegerValue(rcvr)));
}

// a + b in double, rounded to odd: when the double sum is inexact it is
// moved to whichever of its two neighbours has an odd last bit. Rounding that
// once more to single precision gives the sum rounded once. A plain double
// sum can be inexact (a SmallInteger beyond 2^24 with a far smaller Float)
// and land exactly halfway between two singles, and rounding it again would
// take the even one whichever side the exact sum lies on.
double sumRoundedToOdd(double a, double b) {
  double s = a + b;
  double bPart = s - a, aPart = s - bPart;
  double error = (a - aPart) + (b - bPart);  // a + b - s, exactly
  uint64_t bits;
  memcpy(&bits, &s, 8);
  if (std::isfinite(s) && error != 0 && !(bits & 1)) s = std::nextafter(s, error > 0 ? INFINITY : -INFINITY);
  return s;
}

// op(a, b) in double, such that rounding it to single precision rounds the
// exact result once. A product is exact in double (24 bits by at most 30),
// and a quotient of a single by a single or by a SmallInteger rounded to 53
// bits never lands on a halfway point of single precision unless the exact
// quotient lies there; sums and differences are rounded to odd.
template <double (*op)(double, double)>
double forSingle(double a, double b) {
  return op(a, b);
}
template <>
double forSingle<fp::sum>(double a, double b) {
  return sumRoundedToOdd(a, b);
}
template <>
double forSingle<fp::difference>(double a, double b) {
  return sumRoundedToOdd(a, -b);
}

template <double (*op)(double, double)>
Oop primArithmetic(Oop rcvr, Oop arg) {
  double b;
  if (!argumentValue(rcvr, arg, b)) return fail(pfGeneric);
  return answer1(floatResult(classOf(rcvr), forSingle<op>(valueOf(rcvr), b)));
}

template <bool (*test)(double, double)>
Oop primCompare(Oop rcvr, Oop arg) {
  double b;
  if (!argumentValue(rcvr, arg, b)) return fail(pfGeneric);
  return booleanOop(test(valueOf(rcvr), b));
}

Oop primTruncated(Oop rcvr) {
  float v = valueOf(rcvr);
  int e = floatActualExponent(floatBitsOf(v));
  if (e < 0) return smallIntegerOop(0);
  if (e <= 28) return smallIntegerOop((int32_t)v);
  return fail(pfGeneric);
}

// Halves go away from zero; v +- 0.5 is exact in double.
Oop primRounded(Oop rcvr) {
  float v = valueOf(rcvr);
  if (floatActualExponent(floatBitsOf(v)) < -1) return smallIntegerOop(0);
  double r = v > 0 ? (double)v + 0.5 : (double)v - 0.5;
  int e = doubleActualExponentOf(r);
  if (e < 0) return smallIntegerOop(0);
  if (e <= 28) return smallIntegerOop((int32_t)r);
  return fail(pfGeneric);
}

Oop primFractionPart(Oop rcvr) {
  float v = valueOf(rcvr);
  int e = floatActualExponent(floatBitsOf(v));
  if (e < 0) return rcvr;
  float fraction = e <= 28 ? v - std::trunc(v) : 0.0f;
  return answer0(newFloatObject(classOf(rcvr), fraction));
}

Oop primExponent(Oop rcvr) { return smallIntegerOop(floatSmalltalkExponent(floatBitsOf(valueOf(rcvr)))); }

Oop primTimesTwoPower(Oop rcvr, Oop arg) {
  if (!isSmallInteger(arg)) return fail(pfGeneric);
  return answer1(floatResult(classOf(rcvr), std::ldexp((double)valueOf(rcvr), smallIntegerValue(arg))));
}

template <float (*function)(float)>
Oop primElementary(Oop rcvr) {
  float v = valueOf(rcvr);
  return answer0(floatResult(classOf(rcvr), withCDefaultPrecision([v] { return function(v); })));
}

// A negative receiver with a finite power fails: the result would be NaN or
// depend on the power's parity.
Oop primRaisedTo(Oop rcvr, Oop arg) {
  double p;
  if (!argumentValue(rcvr, arg, p)) return fail(pfGeneric);
  float v = valueOf(rcvr);
  if (v < 0 && std::isfinite(p)) return fail(pfGeneric);
  return answer1(floatResult(classOf(rcvr), withCDefaultPrecision([v, p] { return std::pow((double)v, p); })));
}

Oop primFloorLog10(Oop rcvr) {
  float v = valueOf(rcvr);
  if (!isFiniteFloat(floatBitsOf(v))) return IEEEInfNaN ? rcvr : fail(pfGeneric);
  float a = withCDefaultPrecision([v] { return log10f(v); });
  if (isFiniteFloat(floatBitsOf(a))) return smallIntegerOop((int32_t)floorf(a));
  return IEEEInfNaN ? answer0(newFloatObject(classOf(rcvr), a)) : fail(pfGeneric);
}

// Every primitive here but 40 takes a Float receiver: an instance of Float
// or of a subclass (the result takes the receiver's class). The image may name the numbers in a
// method of any class, so registration wraps each in the test.
template <Oop (*op)(Oop)>
Oop ofReceiver(Oop rcvr) {
  return isFloatReceiver(rcvr) ? op(rcvr) : fail(pfGeneric);
}
template <Oop (*op)(Oop, Oop)>
Oop ofReceiver(Oop rcvr, Oop arg) {
  return isFloatReceiver(rcvr) ? op(rcvr, arg) : fail(pfGeneric);
}

}  // namespace

extern "C" void initFloatPrims(void) {
#define QM_ADD_FLOAT_PRIM(floatNumber, doubleNumber, function, numArgs) addCPrimitive(floatNumber, function, numArgs);
  QM_FLOAT_FAMILY_PRIMITIVES(QM_ADD_FLOAT_PRIM)
#undef QM_ADD_FLOAT_PRIM
}

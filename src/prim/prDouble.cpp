// Double primitives 560-585 and 587-589, and the exported double helpers.
//
// A Double is a non-pointer object of 8 body bytes holding an IEEE binary64
// value in little-endian order. The primitives mirror the Float ones and
// also take Float arguments, widened exactly; SmallInteger operands convert
// exactly. With SSE2 every operation rounds once, to double precision.
// Floating-point exceptions stay masked; a result that is not finite fails
// unless IEEEInfNaN is set. Every failure is entry 0 of PrimitiveErrorCodes,
// with the primitive's argument count. Primitives 561-570 and 589 are the
// out-of-line paths of translated forms.
#include "prim/prDouble.h"

#include <cmath>
#include <cstring>

#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "prim/prFpu.h"
#include "prim/prFloat.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

uint64_t bitsOf(double v) {
  uint64_t bits;
  memcpy(&bits, &v, 8);
  return bits;
}

bool isFinite(double v) { return isFiniteDouble((uint32_t)bitsOf(v), (uint32_t)(bitsOf(v) >> 32)); }

}  // namespace

extern "C" {

int isFiniteDouble(uint32_t, uint32_t high) { return ((high >> 20) & 0x7FF) != 0x7FF; }
int doubleActualExponent(uint32_t, uint32_t high) { return (int)((high >> 20) & 0x7FF) - 1023; }
int doubleSmalltalkExponent(uint32_t low, uint32_t high) {
  return (low | (high & 0x7FFFFFFF)) ? doubleActualExponent(low, high) : 0;
}

int castOopToFiniteDouble(Oop o, double *value) {
  double v;
  if (isSmallInteger(o))
    v = smallIntegerValue(o);
  else if (hasFloatBody(o) && classOf(o) == sysOop(floatClassX))
    v = floatValueOf(o);
  else if (hasDoubleBody(o) && classOf(o) == sysOop(doubleClassX))
    v = doubleValueOf(o);
  else
    return 0;
  if (!isFinite(v)) return 0;
  *value = v;
  return 1;
}

double loadSmallDoubleFromOop(Oop) { return 0.0; }
double loadNZSmallDoubleFromOop(Oop) { return 0.0; }

}  // extern "C"

namespace {

Oop fail0() { return failPrimitive(PrimitiveErrorCodes(pfGeneric), 0); }
Oop fail1() { return failPrimitive(PrimitiveErrorCodes(pfGeneric), 1); }
Oop answer0(Oop result) { return result ? result : fail0(); }
Oop answer1(Oop result) { return result ? result : fail1(); }

double valueOf(Oop rcvr) { return doubleValueOf(rcvr); }
int exponentOf(double v) { return doubleActualExponentOf(v); }

// A SmallInteger, an object of the class given, or a Float (widened).
bool argumentValue(Oop arg, Oop doubleClass, double &out) {
  if (isSmallInteger(arg)) {
    out = smallIntegerValue(arg);
    return true;
  }
  if (!isHeapOop(arg)) return false;
  Oop cls = classOf(arg);
  if (cls == doubleClass && hasDoubleBody(arg))
    out = doubleValueOf(arg);
  else if (cls == sysOop(floatClassX) && hasFloatBody(arg))
    out = floatValueOf(arg);
  else
    return false;
  return true;
}

Oop doubleResult(Oop cls, double result) {
  if (!isFinite(result) && !IEEEInfNaN) return 0;
  return newDoubleObject(cls, result);
}

// Sent to a class: a new instance of it holding a SmallInteger's or a Float's
// value. The class must take 8 bytes (a byte class other than Float).
Oop primNewFrom(Oop cls, Oop arg) {
  if (!isClassObject(cls) || !formatIsByteIndexable(classFormat(cls)) || !byteSizeFitsClass(cls, 8)) return fail1();
  double v;
  if (isSmallInteger(arg))
    v = smallIntegerValue(arg);
  else if (hasFloatBody(arg) && classOf(arg) == sysOop(floatClassX))
    v = floatValueOf(arg);
  else
    return fail1();
  return answer1(newDoubleObject(cls, v));
}

template <double (*op)(double, double)>
Oop primArithmetic(Oop rcvr, Oop arg) {
  double b;
  if (!argumentValue(arg, classOf(rcvr), b)) return fail1();
  return answer1(doubleResult(classOf(rcvr), op(valueOf(rcvr), b)));
}
double sum(double a, double b) { return a + b; }
double difference(double a, double b) { return a - b; }
double product(double a, double b) { return a * b; }
double quotient(double a, double b) { return a / b; }

template <bool (*test)(double, double)>
Oop primCompare(Oop rcvr, Oop arg) {
  double b;
  if (!argumentValue(arg, sysOop(doubleClassX), b)) return fail1();
  return booleanOop(test(valueOf(rcvr), b));
}
bool lessThan(double a, double b) { return a < b; }
bool greaterThan(double a, double b) { return a > b; }
bool atMost(double a, double b) { return a <= b; }
bool atLeast(double a, double b) { return a >= b; }
bool equal(double a, double b) { return a == b; }
bool notEqual(double a, double b) { return a != b; }

Oop primTruncated(Oop rcvr) {
  double v = valueOf(rcvr);
  int e = exponentOf(v);
  if (e < 0) return smallIntegerOop(0);
  if (e <= 28) return smallIntegerOop((int32_t)v);
  return fail0();
}

// Fraction parts of exponents 29-52 are left to the image's own code.
Oop primFractionPart(Oop rcvr) {
  double v = valueOf(rcvr);
  int e = exponentOf(v);
  if (e < 0) return rcvr;
  if (e <= 28) return answer0(newDoubleObject(classOf(rcvr), v - std::trunc(v)));
  if (e <= 52) return fail0();
  return answer0(newDoubleObject(classOf(rcvr), 0.0));
}

Oop primExponent(Oop rcvr) {
  uint64_t bits = bitsOf(valueOf(rcvr));
  return smallIntegerOop(doubleSmalltalkExponent((uint32_t)bits, (uint32_t)(bits >> 32)));
}

Oop primTimesTwoPower(Oop rcvr, Oop arg) {
  if (!isSmallInteger(arg)) return fail1();
  return answer1(doubleResult(classOf(rcvr), std::ldexp(valueOf(rcvr), smallIntegerValue(arg))));
}

Oop primRounded(Oop rcvr) {
  double v = valueOf(rcvr);
  if (exponentOf(v) < -1) return smallIntegerOop(0);
  double r = v < 0 ? v - 0.5 : v + 0.5;
  int e = exponentOf(r);
  if (e < 0) return smallIntegerOop(0);
  if (e <= 28) return smallIntegerOop((int32_t)r);
  return fail0();
}

template <double (*function)(double)>
Oop primElementary(Oop rcvr) {
  double v = valueOf(rcvr);
  return answer0(doubleResult(classOf(rcvr), withCDefaultPrecision([v] { return function(v); })));
}
double sine(double v) { return std::sin(v); }
double cosine(double v) { return std::cos(v); }
double tangent(double v) { return std::tan(v); }
double arcSine(double v) { return std::asin(v); }
double arcCosine(double v) { return std::acos(v); }
double arcTangent(double v) { return std::atan(v); }
double squareRoot(double v) { return std::sqrt(v); }
double naturalLog(double v) { return std::log(v); }
double exponential(double v) { return std::exp(v); }

// No sign test: pow's NaN for a negative receiver and a fractional power fails.
Oop primRaisedTo(Oop rcvr, Oop arg) {
  double p;
  if (!argumentValue(arg, classOf(rcvr), p)) return fail1();
  double v = valueOf(rcvr);
  return answer1(doubleResult(classOf(rcvr), withCDefaultPrecision([v, p] { return std::pow(v, p); })));
}

Oop primFloorLog10(Oop rcvr) {
  double v = valueOf(rcvr);
  if (!isFinite(v)) return IEEEInfNaN ? rcvr : fail0();
  double a = withCDefaultPrecision([v] { return std::log10(v); });
  if (isFinite(a)) return smallIntegerOop((int32_t)std::floor(a));
  return IEEEInfNaN ? answer0(newDoubleObject(classOf(rcvr), a)) : fail0();
}

Oop primAsFloat(Oop rcvr) {
  float f = (float)valueOf(rcvr);
  if (!isFiniteFloat(floatBitsOf(f)) && !IEEEInfNaN) return fail0();
  return answer0(newFloatObject(sysOop(floatClassX), f));
}

Oop primSmallIntegerAsDouble(Oop rcvr) {
  if (!isSmallInteger(rcvr)) return fail0();
  return answer0(newDoubleObject(sysOop(doubleClassX), smallIntegerValue(rcvr)));
}

// Every primitive here but 560 and 589 takes a Double receiver: an instance
// of Double or of a subclass (the result takes the receiver's class);
// registration wraps each in the test, as for the Float primitives.
template <Oop (*op)(Oop)>
Oop ofDouble(Oop rcvr) {
  return isDoubleReceiver(rcvr) ? op(rcvr) : fail0();
}
template <Oop (*op)(Oop, Oop)>
Oop ofDouble(Oop rcvr, Oop arg) {
  return isDoubleReceiver(rcvr) ? op(rcvr, arg) : fail1();
}

}  // namespace

extern "C" void initDoublePrims(void) {
  addCPrimitive(560, primNewFrom, 1);
  addCPrimitive(561, ofDouble<primArithmetic<sum>>, 1);
  addCPrimitive(562, ofDouble<primArithmetic<difference>>, 1);
  addCPrimitive(563, ofDouble<primCompare<lessThan>>, 1);
  addCPrimitive(564, ofDouble<primCompare<greaterThan>>, 1);
  addCPrimitive(565, ofDouble<primCompare<atMost>>, 1);
  addCPrimitive(566, ofDouble<primCompare<atLeast>>, 1);
  addCPrimitive(567, ofDouble<primCompare<equal>>, 1);
  addCPrimitive(568, ofDouble<primCompare<notEqual>>, 1);
  addCPrimitive(569, ofDouble<primArithmetic<product>>, 1);
  addCPrimitive(570, ofDouble<primArithmetic<quotient>>, 1);
  addCPrimitive(571, ofDouble<primTruncated>, 0);
  addCPrimitive(572, ofDouble<primFractionPart>, 0);
  addCPrimitive(573, ofDouble<primExponent>, 0);
  addCPrimitive(574, ofDouble<primTimesTwoPower>, 1);
  addCPrimitive(575, ofDouble<primRounded>, 0);
  addCPrimitive(576, ofDouble<primElementary<sine>>, 0);
  addCPrimitive(577, ofDouble<primElementary<cosine>>, 0);
  addCPrimitive(578, ofDouble<primElementary<tangent>>, 0);
  addCPrimitive(579, ofDouble<primElementary<arcSine>>, 0);
  addCPrimitive(580, ofDouble<primElementary<arcCosine>>, 0);
  addCPrimitive(581, ofDouble<primElementary<arcTangent>>, 0);
  addCPrimitive(582, ofDouble<primElementary<squareRoot>>, 0);
  addCPrimitive(583, ofDouble<primElementary<naturalLog>>, 0);
  addCPrimitive(584, ofDouble<primElementary<exponential>>, 0);
  addCPrimitive(585, ofDouble<primRaisedTo>, 1);
  addCPrimitive(587, ofDouble<primFloorLog10>, 0);
  addCPrimitive(588, ofDouble<primAsFloat>, 0);
  addCPrimitive(589, primSmallIntegerAsDouble, 0);
}

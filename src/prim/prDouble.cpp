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
#include "prim/prFloatFamily.h"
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

Oop answerOrFail(Oop result) { return result ? result : fail(pfGeneric); }

using Value = double;
Value valueOf(Oop rcvr) { return doubleValueOf(rcvr); }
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
  if (!isClassObject(cls) || !formatIsByteIndexable(classFormat(cls)) || formatNamesSlotsOverBytes(classFormat(cls)) ||
      !byteSizeFitsClass(cls, 8))
    return fail(pfGeneric);
  double v;
  if (isSmallInteger(arg))
    v = smallIntegerValue(arg);
  else if (hasFloatBody(arg) && classOf(arg) == sysOop(floatClassX))
    v = floatValueOf(arg);
  else
    return fail(pfGeneric);
  return answerOrFail(newDoubleObject(cls, v));
}

template <double (*op)(double, double)>
Oop primArithmetic(Oop rcvr, Oop arg) {
  double b;
  if (!argumentValue(arg, classOf(rcvr), b)) return fail(pfGeneric);
  return answerOrFail(doubleResult(classOf(rcvr), op(valueOf(rcvr), b)));
}

template <bool (*test)(double, double)>
Oop primCompare(Oop rcvr, Oop arg) {
  double b;
  if (!argumentValue(arg, sysOop(doubleClassX), b)) return fail(pfGeneric);
  return booleanOop(test(valueOf(rcvr), b));
}

Oop primTruncated(Oop rcvr) {
  double v = valueOf(rcvr);
  int e = exponentOf(v);
  if (e < 0) return smallIntegerOop(0);
  if (e <= 28) return smallIntegerOop((int32_t)v);
  return fail(pfGeneric);
}

// Fraction parts of exponents 29-52 are left to the image's own code.
Oop primFractionPart(Oop rcvr) {
  double v = valueOf(rcvr);
  int e = exponentOf(v);
  if (e < 0) return rcvr;
  if (e <= 28) return answerOrFail(newDoubleObject(classOf(rcvr), v - std::trunc(v)));
  if (e <= 52) return fail(pfGeneric);
  return answerOrFail(newDoubleObject(classOf(rcvr), 0.0));
}

Oop primExponent(Oop rcvr) {
  uint64_t bits = bitsOf(valueOf(rcvr));
  return smallIntegerOop(doubleSmalltalkExponent((uint32_t)bits, (uint32_t)(bits >> 32)));
}

Oop primTimesTwoPower(Oop rcvr, Oop arg) {
  if (!isSmallInteger(arg)) return fail(pfGeneric);
  return answerOrFail(doubleResult(classOf(rcvr), std::ldexp(valueOf(rcvr), smallIntegerValue(arg))));
}

Oop primRounded(Oop rcvr) {
  double v = valueOf(rcvr);
  if (exponentOf(v) < -1) return smallIntegerOop(0);
  double r = v < 0 ? v - 0.5 : v + 0.5;
  int e = exponentOf(r);
  if (e < 0) return smallIntegerOop(0);
  if (e <= 28) return smallIntegerOop((int32_t)r);
  return fail(pfGeneric);
}

template <double (*function)(double)>
Oop primElementary(Oop rcvr) {
  double v = valueOf(rcvr);
  return answerOrFail(doubleResult(classOf(rcvr), withCDefaultPrecision([v] { return function(v); })));
}

// No sign test: pow's NaN for a negative receiver and a fractional power fails.
Oop primRaisedTo(Oop rcvr, Oop arg) {
  double p;
  if (!argumentValue(arg, classOf(rcvr), p)) return fail(pfGeneric);
  double v = valueOf(rcvr);
  return answerOrFail(doubleResult(classOf(rcvr), withCDefaultPrecision([v, p] { return std::pow(v, p); })));
}

Oop primFloorLog10(Oop rcvr) {
  double v = valueOf(rcvr);
  if (!isFinite(v)) return IEEEInfNaN ? rcvr : fail(pfGeneric);
  double a = withCDefaultPrecision([v] { return std::log10(v); });
  if (isFinite(a)) return smallIntegerOop((int32_t)std::floor(a));
  return IEEEInfNaN ? answerOrFail(newDoubleObject(classOf(rcvr), a)) : fail(pfGeneric);
}

Oop primAsFloat(Oop rcvr) {
  float f = (float)valueOf(rcvr);
  if (!isFiniteFloat(floatBitsOf(f)) && !IEEEInfNaN) return fail(pfGeneric);
  return answerOrFail(newFloatObject(sysOop(floatClassX), f));
}

// Sent to a SmallInteger; the image may name it in a method of any class.
Oop primOfSmallInteger(Oop rcvr) {
  if (!isSmallInteger(rcvr)) return fail(pfGeneric);
  return answerOrFail(newDoubleObject(sysOop(doubleClassX), smallIntegerValue(rcvr)));
}

// Every primitive here but 560 and 589 takes a Double receiver: an instance
// of Double or of a subclass (the result takes the receiver's class);
// registration wraps each in the test, as for the Float primitives.
template <Oop (*op)(Oop)>
Oop ofReceiver(Oop rcvr) {
  return isDoubleReceiver(rcvr) ? op(rcvr) : fail(pfGeneric);
}
template <Oop (*op)(Oop, Oop)>
Oop ofReceiver(Oop rcvr, Oop arg) {
  return isDoubleReceiver(rcvr) ? op(rcvr, arg) : fail(pfGeneric);
}

}  // namespace

extern "C" void initDoublePrims(void) {
  addCPrimitive(560, primNewFrom, 1);
  addCPrimitive(588, ofReceiver<primAsFloat>, 0);
#define QM_ADD_DOUBLE_PRIM(floatNumber, doubleNumber, function, numArgs) addCPrimitive(doubleNumber, function, numArgs);
  QM_FLOAT_FAMILY_PRIMITIVES(QM_ADD_DOUBLE_PRIM)
#undef QM_ADD_DOUBLE_PRIM
}

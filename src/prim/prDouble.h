// Double (IEEE binary64) primitives and the exported helpers that classify
// and convert double values.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
void initDoublePrims(void);
// A SmallInteger, a Float (widened exactly) or a Double whose value is
// finite: stores the value and answers 1. Otherwise answers 0 and leaves
// *value alone.
int castOopToFiniteDouble(Oop o, double *value);
// For the two words of a binary64 value (low word first).
int isFiniteDouble(uint32_t low, uint32_t high);
int doubleActualExponent(uint32_t low, uint32_t high);
int doubleSmalltalkExponent(uint32_t low, uint32_t high);
double loadSmallDoubleFromOop(Oop o);
double loadNZSmallDoubleFromOop(Oop o);
}

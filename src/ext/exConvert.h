// Conversions between Smalltalk integers and C integers.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
// A SmallInteger, else a new 4- or 8-byte large integer; 0 when that cannot be allocated.
Oop cUnsignedToOop(uint32_t low, uint32_t high);
Oop cSignedToOop(uint32_t low, uint32_t high);
// Store the value and answer 1, or answer 0.
int oopToQ31(Oop o, uint32_t *value);
int oopToQ32(Oop o, uint32_t *value);
}

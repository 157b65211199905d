// Conversions between Smalltalk integers and C integers, and the allocation
// of the number objects that they and the numeric primitives make.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
// A SmallInteger, else a new large integer of 4 to 8 bytes (4 plus the
// significant bytes of the high word of the magnitude); 0 when that cannot be
// allocated.
Oop cUnsignedToOop(uint32_t low, uint32_t high);
Oop cSignedToOop(uint32_t low, uint32_t high);
// Store the value and answer 1, or answer 0.
int oopToQ31(Oop o, uint32_t *value);
int oopToQ32(Oop o, uint32_t *value);
// A SmallInteger 0 or above, or a LargePositiveInteger of 4 to 8 bytes.
int oopToQ64(Oop o, uint64_t *value);
}

// A non-pointer object of that many bytes, zero-filled to a whole word, with
// the caller's flags: bumped in eden under its limit when it fits, else
// through allocSmallObj. Null when there is no memory.
ObjectHeader *allocZeroedBytes(Oop cls, uint32_t bytes, uint32_t flags);

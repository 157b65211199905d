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
// A SmallInteger, or a 4-byte large integer whose value fits 32 signed bits.
int oopToSq32(Oop o, int32_t *value);
// A non-negative SmallInteger, or a LargePositiveInteger of at most 8 bytes.
int oopToQ64(Oop o, uint64_t *value);
// A SmallInteger, or a large integer of at most 8 bytes that fits 64 signed bits.
int oopToSq64(Oop o, int64_t *value);
}

// The integer held in the low 1, 2, 4 or 8 bytes of v, sign- or
// zero-extended, through cSignedToOop or cUnsignedToOop (0: no memory).
Oop cIntegerToOop(uint64_t v, uint32_t bytes, bool isSigned);

// A non-pointer object of that many bytes, zero-filled to a whole word, with
// the caller's flags: bumped in eden under its limit when it fits, else
// through allocSmallObj. Null when there is no memory.
ObjectHeader *allocZeroedBytes(Oop cls, uint32_t bytes, uint32_t flags);

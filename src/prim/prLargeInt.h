// Large integer primitives 21-39 and the normalisation of large results.
#pragma once
#include "mman/mmObject.h"

extern "C" {
void initLargeIntPrims(void);
// The SmallInteger when the value fits, else the object itself (its size
// trimmed to its significant bytes) or a trimmed copy; 0 when a needed copy
// cannot be allocated.
Oop normalizeLargeInt(ObjectHeader *h);
}

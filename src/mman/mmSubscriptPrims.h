// The subscript primitives: single elements of objects by index (slots,
// bytes, characters, 16-bit units, typed values at byte offsets), the
// stream primitives of byte strings, two-level tables and three
// conversions; and, registered with them, the bulk copy, search and compare
// primitives.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
void initSubscriptPrims(void);
// The bulk primitives (mmBulkPrims.cpp); initSubscriptPrims registers them.
void addBulkPrimitives(void);
}

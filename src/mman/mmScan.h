// Scans of the whole object memory: every live object, or every object that
// may refer to a given one, offered to a predicate.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// A predicate is given the scan's argument and a live object's header; a
// non-zero answer selects the object.
using ScanPredicate = int (*)(Oop argument, ObjectHeader *h);

extern "C" {
// Count the selected objects and append their headers to the buffer while
// it has room; a count is negated when the buffer was too small. A null
// buffer collects nothing (the predicate does the work).
int32_t scanObjectMemory(Oop argument, ScanPredicate predicate, Oop *bufferStart, Oop *bufferEnd);
int32_t scanReferentsOf(Oop target, ScanPredicate predicate, Oop *bufferStart, Oop *bufferEnd);
}

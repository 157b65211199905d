// How a C primitive fails.
//
// The state of a primitive call (receiver, numArgs, savedEsi, savedEdi,
// failAddr, primErr) lives in the current stack page, where the glue stores
// it when it calls the primitive (stack/stackZone.h).
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
// Glue: where a failed call of at most two arguments continues.
void primFailShort(void);

// Records the failure in the current page and answers what the primitive
// must answer: 0 for more than two arguments; else the receiver, after
// pushing the address of primFailShort on the Smalltalk stack (the glue's
// short entries return through it into the failure code).
Oop failPrimitive(Oop error, uint32_t numArgs);
// Commits the running primitive with the value, serves every pending engine
// request and answers what the primitive must answer. Until the glue builds
// the primitive's frame, the value waits in a registry slot while the
// requests run, so that a collection they start cannot lose it.
Oop commitPrimitiveAndHandleRequests(Oop value);
}

// Large space is not built yet: it has no blocks, so allocation in it answers
// null and the allocators fall back to new and old space; no body can lie
// there, so there is nothing to re-register.
#include "mman/mmLargeSpace.h"

ObjectHeader *allocInLargeSpace(Oop, uint32_t, uint32_t, Oop) { return nullptr; }

uint32_t reRegisterLargeObj(ObjectHeader *, ObjectHeader *) { return 0; }

// Fixed space is not built yet: it has no segments, so it never has room,
// cannot grow and has nothing to release.
#include "mman/mmFixedSpace.h"

ObjectHeader *allocInFixedSpace(Oop, uint32_t, uint32_t, Oop) { return nullptr; }

uint32_t reRegisterFixedObj(ObjectHeader *, ObjectHeader *) { return 0; }

int growFixedSpace(uint32_t) { return 0; }

uint32_t shrinkFixedSpace(uint32_t) { return 0; }

// Large space: the bodies of big byte objects, outside new space.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
ObjectHeader *allocInLargeSpace(Oop cls, uint32_t bytes, uint32_t flags, Oop fill);
uint32_t reRegisterLargeObj(ObjectHeader *oldOwner, ObjectHeader *newOwner);
}

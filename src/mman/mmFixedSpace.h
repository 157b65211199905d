// Fixed space: byte bodies that never move, for C code to hold on to.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
ObjectHeader *allocInFixedSpace(Oop cls, uint32_t bytes, uint32_t flags, Oop fill);
uint32_t reRegisterFixedObj(ObjectHeader *oldOwner, ObjectHeader *newOwner);
int growFixedSpace(uint32_t words);
uint32_t shrinkFixedSpace(uint32_t words);
}

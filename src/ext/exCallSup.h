// C data and memory: process-heap blocks, copies between C memory and byte
// objects, typed loads and stores by C type kind, strings from C strings,
// and the C string form of byte objects.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
// The address of a NUL-terminated C form of a byte object (possibly the
// object's own bytes), or 0.
uint32_t coerceToCString(Oop object);
// The same for C that keeps the address while Smalltalk may run (a call-out
// whose callee calls back, a callback's answer): a copy is made in fixed
// space, and bytes used in place are moved there first, so they never move.
uint32_t coerceToCStringPinned(Oop object);
// An address holder resolved as the field primitives do: 1 with *address,
// or 0 when refused.
int resolveCBase(Oop object, uint32_t *address);
// A value of kind at address as an object; 0 with *failure (entry kind).
Oop loadCValue(uint32_t address, uint32_t kind, Oop resultClass, Oop referentType, int *failure);
// Stores value as kind at address: -1, or the failure entry kind.
int storeCValue(uint32_t address, uint32_t kind, Oop value);
void initCSupportPrimitives(void);
}

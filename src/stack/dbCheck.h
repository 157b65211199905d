// Plausibility tests that the printers apply to words of unknown worth
// before they read through them.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// The address of a header: aligned, in the used part of eden or a survivor
// space, or on a header slot of an object table.
bool dbProbablyObj(uint32_t address);
// A plausible object with pointers and at least that many slots.
bool dbPointersWithSlots(Oop oop, uint32_t slots);
// A plausible byte object whose body lies in a space; its bytes and size.
bool dbByteObject(Oop oop, const char **bytes, int *length);
// The class of any word that is an immediate or a plausible object, else 0
// (odd class words of frame-bound contexts mapped through the registry).
Oop dbClassOf(Oop oop);
// A block of the code zone that looks like an n-method (aligned, in the
// block area, a plausible used size).
bool dbPlausibleNMethod(uint32_t address);

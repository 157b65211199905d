// COM call-outs and Smalltalk-implemented COM interfaces (primitives 338,
// 339, 389, 390, 487-489) and the COMObjectTable.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern int comMethodClassX, COMMethodInstVarOffset, COMInterfaceSlotIndex, comObjectTableX;

// The object at a 1-based index of the table; nil without a table or for an
// index outside it.
Oop comObjectAt(uint32_t index);
// Counts one use of the object at index down (nil in its place at 0);
// answers the new count, or 0 when index + 1 holds no count.
uint32_t releaseCOMObject(uint32_t index);

extern "C" {
void initCOMPrimitives(void);
void initCOMObjectTablePrim(void);
// What the thunks of implemented methods call (ntCallGuard.S).
void comMethodEntry(void);
}

// The instance variables of contexts, read and written as Smalltalk sees
// them: plain slots of a stable context, values derived from the frame for a
// live hybrid one.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
// Registry slots that hold objects across a stack rebuild (become: the
// object to replace and its replacement); -1 until start-up reserves them.
extern int temp1RegisteredOopX;
extern int temp2RegisteredOopX;

Oop CLoadContextInstVar(Oop context, uint32_t byteOffset);
Oop contextInstVarNoReify(Oop context, uint32_t slot);
Oop storeContextInstVar(Oop context, Oop value, uint32_t slot);
void CrtStoreContextInstVar(Oop context, Oop value, uint32_t slot);
// The run-time routine that reports an assignment to an immutable object.
void CrtAttemptToAssign(Oop object, Oop value, uint32_t slot);
void replaceReferencesInHybridFrames(uint32_t fp, uint32_t *returnSlot);
int shouldBeLiveHybrid(uint32_t address);
}

// The Semaphore registry of the Windows build: native records (socket
// descriptors) name the Semaphores waiting on them by an index into one
// Array held in a registry slot, so the collectors trace and move it.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

constexpr int32_t semaphoreRegistryInitialSize = 64;

extern "C" {
extern int semaphoreRegistryX;       // registry slot of the Array, -1 before creation
extern int32_t semaphoreRegistrySize;
extern int32_t semaphoreFreeHead;     // first free index, -1 when none

// Creates the registry (again, after a start from an image); 0 without memory
// or a registry slot.
int initSemaphoreRegistry(void);
// A free index (its slot set to nil), or -1 when the registry cannot grow.
int32_t allocSemaphoreIndex(void);
// Gives an index back; 0 (and nothing changes) for an index that is out of
// range or already free.
int freeSemaphoreIndex(int32_t index);
// Stores a Semaphore into a taken slot; answers index, or -1 for an index
// that is out of range or free.
int32_t setSemaphoreAt(Oop semaphore, int32_t index);
// Stores nil into a taken slot; answers index, or -1 as above.
int32_t clearSemaphoreAt(int32_t index);
// Whether a taken slot holds a Semaphore (one waits for its descriptor).
int semaphoreWaitsAt(int32_t index);
// Signals the Semaphore in a taken slot once and empties the slot; anything
// else in the slot is left alone.
void signalSemaphoreAt(int32_t index);
}

// Signalling a Smalltalk Semaphore from native code on the engine thread
// (timers, finalization, the scavenger, low space).
#pragma once
#include "mman/mmObject.h"

extern "C" {
// Wakes the highest-priority waiter of the Semaphore, or counts an excess
// signal; may raise the process-switch request.
void asynchSignal(Oop semaphore);
}

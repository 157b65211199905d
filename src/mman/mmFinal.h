// The finalization queue: a weak Array in old space (registry slot 36) whose
// body slots after its named slots hold, from the read cursor up to the write
// cursor, the weak objects that lost a referent and the ephemerons whose key
// was found reachable only through ephemerons. The collectors fill it; the
// image drains it after its finalization Semaphore is signalled.
//
// Invariant: begin <= read <= write <= end (slot addresses in the queue's
// body); every queue slot outside [read, write) holds nil. The addresses are
// recomputed whenever the queue's body moves (growth, compaction).
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

struct FinalQueue {
  uint32_t begin;  // first queue slot
  uint32_t read;   // next entry to hand to the image
  uint32_t write;  // next free slot
  uint32_t end;    // just past the body
  uint32_t lost;   // entries that did not fit since the image last saw an overflow
};

extern "C" {
extern FinalQueue finalQueue;
extern int finalizationSemaphoreX;  // registry slot of the image's Semaphore, -1 until one is set

// Start-up: makes the queue when registry slot 36 is nil and sets the
// cursors from its contents (Fatal "Unable to create finalization queue."
// when it cannot be made).
void initFinalQueue(void);
// Recomputes the cursors after the queue object moved; with a non-zero flag
// (after a compaction) first forwards the queue's class when it is an old,
// marked object.
void updateFinalQueuePtrs(int forwarding);
void addToFinalQueue(ObjectHeader *weak);
int reserveOnEphemeronQueue(uint32_t n);
void addToEphemeronQueue(ObjectHeader *ephemeron);
void signalFinalizationSemaphoreIfRequired(void);
void shiftFinalQueueEntries(void);
void growFinalQueue(uint32_t minimum);
// After a global collection: shifts the entries down and cuts a body of more
// than 256 words that is more than a quarter free back to 250 free slots.
void shrinkFinalQueue(void);
// Primitives 300, 301 and 465-469.
void initFinalizationPrims(void);
// The queue object (registry slot 36), or 0 when there is none.
ObjectHeader *finalQueueObject(void);
}

// Memory policy: the low-space limit that old-space allocation checks, its
// Semaphore, and the primitives that read and set the size factors of the
// next start-up.
#pragma once
#include <cstdint>

extern "C" {
extern uint32_t lowSpaceLimit;    // bytes; 0 = off
extern int lowSpaceSemaphoreX;    // registry slot of the Semaphore, -1 until primitive 116 takes one

// The server of request 8: disarms the limit and signals the Semaphore.
void lowSpaceResponse(void);
// Primitive 115's estimate of free old space in words.
uint32_t freeOldSpaceEstimateWords(void);
// Primitives 112, 115, 116, 305 and 306.
void initResourcePrims(void);
}

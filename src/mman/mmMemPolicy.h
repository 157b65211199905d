// Memory policy: the low-space limit that old-space allocation checks, its
// Semaphore, and the primitives that read and set the size factors of the
// next start-up.
#pragma once
#include <cstdint>

extern "C" {
extern uint32_t lowSpaceLimit;    // bytes; 0 = off
extern int lowSpaceSemaphoreX;    // registry slot of the Semaphore, -1 until primitive 116 takes one

// Old space the scavenger added by itself (when it could not tenure) since
// the image's policy last grew, released or armed (primitives 323, 329, 116).
extern uint64_t ownGrowthWords;
// Set while the policy has turned its warning off (116 with nil): the heap is
// at the size it allows.
extern bool heapDeclaredFull;
// The policy acted: the scavenger may grow old space again.
inline void policyActed(void) { ownGrowthWords = 0; }
// The most old space the scavenger adds by itself while the policy does not
// act and has not declared the heap full (64 MB).
constexpr uint64_t unattendedGrowthWords = 16u * 1024 * 1024;
// Whether the scavenger may add a segment of that many words by itself
// (one segment at the least) until the policy acts again: while the policy
// has declared the heap full, four reserves' worth, so that a policy that
// then never acts (its process stuck in its own report) leaves the heap near
// its maximum; otherwise unattendedGrowthWords, which only a run without a
// working policy reaches.
bool ownGrowthAllowed(uint64_t words);

// The server of request 8: disarms the limit and signals the Semaphore.
void lowSpaceResponse(void);
// Primitive 115's estimate of free old space in words.
uint32_t freeOldSpaceEstimateWords(void);
// Primitives 112, 115, 116, 305 and 306.
void initResourcePrims(void);
}

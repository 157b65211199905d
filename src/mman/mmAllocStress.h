// The allocation stress mode: a run-time option that makes every allocation
// entry point ask for a scavenge, so that a scavenge happens at every safe
// point that follows an allocation (the next method prologue or loop
// back-edge, and every primitive that serves requests before it answers),
// runs a global collection after every N allocations, and checks the whole
// heap with the verifier after each of these collections. It exists to find
// code that keeps an object's address across a point where objects may move.
//
// Turned on by the environment variable QUELMAR_ALLOC_STRESS (read once by
// the engine at start-up, never by the library in tests): a decimal N, the
// allocations between global collections (0: scavenges only). See
// docs/alloc-stress.md.
#pragma once
#include <cstdint>

extern "C" {
extern int allocStress;                  // non-zero while the mode is on
extern uint32_t allocStressGlobalEvery;  // 0: no global collections
extern uint32_t allocStressAllocations;  // allocations noted so far
extern uint32_t allocStressScavenges;    // collections run and verified
extern uint32_t allocStressGlobals;

// Parses the setting (null or empty: off) and turns the mode on: eden's
// limit moves to its beginning, so that inline allocation in C and in
// translated code always falls back to an entry point, and the scavenge
// request is served by the stressing server. Answers 0 for a malformed
// setting (the mode stays off).
int startAllocStress(const char *setting);
// Turns the mode off and gives eden back its normal limit (tests).
void stopAllocStress(void);
// Called by every allocation entry point.
void allocStressNote(void);
}

inline void noteAllocation(void) {
  if (allocStress) allocStressNote();
}

// The global garbage collector: the stop-the-world mark and compaction of
// the whole heap, with weak objects, ephemerons and the finalization queue.
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmObject.h"

extern "C" {
extern uint64_t numGlobalGCs;                // primitive 406
extern uint64_t numGCs;                      // primitive 138
extern uint64_t numMarkStackOverflows;       // rescan rounds
extern uint64_t numWeakObjectListOverflows;  // weak objects and ephemerons that did not fit their list

// Answers 1 when the collection ran, 0 when the finalization queue could
// not be entered in the oldRt or the stacks could not be made stable.
int globalGarbageCollect(int includePerm);
void printGCUsageTo(FILE *stream);
// Primitives 138, 322, 325, 406 and 448; installs the compactor as the
// scavenger's fallback.
void initGarbagePrims(void);
}

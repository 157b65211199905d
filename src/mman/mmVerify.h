// The heap verifier: walks every space and checks the object memory's
// invariants; for tests and for a debugging primitive.
#pragma once

extern "C" {
// Null when every invariant holds, else a description of the first broken one.
const char *verifyHeap(void);
// The check of a freshly loaded heap (mmVerifyLoad.cpp), safe on any
// content: the structure right after relocation, the roots once the registry
// is installed and the remembered tables are loaded. Null when the heap may
// run, else what is damaged. With permDeferred (perm space loaded in place
// while other regions moved) the references of perm objects are checked by
// the roots step, after the tables have relocated them.
const char *verifyLoadedHeapStructure(int permDeferred);
const char *verifyLoadedHeapRoots(void);
}

#include <cstdint>
// The chunks and words on old space's free lists as the last structure
// check counted them.
struct LoadedFreeCounts {
  uint32_t chunks;
  uint64_t words;
};
LoadedFreeCounts loadedFreeCounts(void);

// Formats the description of a broken invariant into one buffer that both
// checks share, and answers it.
const char *verifyFailure(const char *format, ...) __attribute__((format(printf, 1, 2)));

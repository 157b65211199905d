// The allocation stress mode (see mmAllocStress.h).
//
// Every entry point calls noteAllocation, which raises the scavenge request
// and counts; the request is served at the next safe point by
// stressScavenge, which scavenges, runs the global collection when N
// allocations have been noted since the last one, and verifies the heap after
// each collection: a heap that fails the verifier ends the engine with a
// Fatal report naming what is wrong. Eden's limit stays at its beginning for
// as long as the mode is on (moveEdenLimit keeps it there).
#include "mman/mmAllocStress.h"

#include <cerrno>
#include <cstdlib>

#include "ext/exError.h"
#include "mman/mmGlobalGC.h"
#include "mman/mmNewSpace.h"
#include "mman/mmScavenge.h"
#include "mman/mmVerify.h"
#include "stack/vmRequests.h"

static const char reportedPath[] = "src/mman/mmAllocStress";

int allocStress;
uint32_t allocStressGlobalEvery;
uint32_t allocStressAllocations;
uint32_t allocStressScavenges;
uint32_t allocStressGlobals;

namespace {

RequestServer normalScavengeServer;
uint32_t normalEdenLimit;
bool globalDue;

void verifyAfter(const char *collection) {
  if (const char *problem = verifyHeap())
    reportFatalf(esFatal | esCauseVMBug, reportedPath, __LINE__, "Heap verification failed after %s %u: %s", collection,
                 allocStressScavenges + allocStressGlobals, problem);
}

void stressScavenge(void) {
  scavengeNewSpace();
  allocStressScavenges++;
  verifyAfter("a scavenge");
  if (globalDue) {
    globalDue = false;
    if (globalGarbageCollect(0)) {
      allocStressGlobals++;
      verifyAfter("a global collection");
    }
  }
}

void setEdenLimit(uint32_t limit) {
  eden.limit = limit;
  if (tranNoteEdenWarningThresholdChangedHook) tranNoteEdenWarningThresholdChangedHook();
}

}  // namespace

extern "C" {

int startAllocStress(const char *setting) {
  if (!setting || !*setting) return 1;
  char *end = nullptr;
  errno = 0;
  unsigned long n = strtoul(setting, &end, 10);
  if (*end || errno || *setting == '-' || n > 0xffffffffUL) return 0;
  allocStressGlobalEvery = (uint32_t)n;
  allocStressAllocations = allocStressScavenges = allocStressGlobals = 0;
  globalDue = false;
  if (!allocStress) {
    normalScavengeServer = requestServers[reqScavenge];
    normalEdenLimit = eden.limit;
  }
  requestServers[reqScavenge] = stressScavenge;
  allocStress = 1;
  setEdenLimit(eden.begin);
  return 1;
}

void stopAllocStress(void) {
  if (!allocStress) return;
  allocStress = 0;
  requestServers[reqScavenge] = normalScavengeServer;
  setEdenLimit(normalEdenLimit);
}

void allocStressNote(void) {
  setRequest(reqScavenge);
  allocStressAllocations++;
  if (allocStressGlobalEvery && allocStressAllocations % allocStressGlobalEvery == 0) globalDue = true;
}

}  // extern "C"

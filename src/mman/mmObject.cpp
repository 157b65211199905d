// Globals of the object model and the identity hash.
#include "mman/mmObject.h"

#include "mman/mmRegistry.h"

uint32_t newSpaceLowerBound = 0;
uint32_t oldNewSpaceBoundary = 0;
uint32_t oldPermSpaceBoundary = 0;
Oop immediateTable[4] = {0, 0, 0, 0};
uint32_t lastHash = 0;

// The hash sequence steps by 10125 modulo 16384 and skips 0, which means
// "no hash yet".
static constexpr uint32_t hashStep = 10125;

uint32_t getObjHash(ObjectHeader *h) {
  uint32_t hash = h->flags & fHashMask;
  if (hash) return hash;
  hash = (lastHash + hashStep) & fHashMask;
  if (!hash) hash = hashStep;
  lastHash = hash;
  h->flags |= hash;
  return hash;
}

uint32_t maximumIdentityHashValue(void) { return smallIntegerOop(fHashMask); }

Oop registryClassOfWord(Oop classWord) { return sysOopRegistry[classWord >> 2]; }

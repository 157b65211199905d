// The registry of well-known objects.
//
// The registry is an ordinary pointer Array in old or perm space, so every
// collector updates it like any other object; sysOopRegistry caches the
// address of its first slot and is reloaded whenever the Array may have moved
// (growth, shrinking, compaction). Slots from 64 up are handed out in
// increasing order and only the top one is ever reclaimed.
#include "mman/mmRegistry.h"

#include "ext/exError.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRt.h"

static const char reportedPath[] = "src/mman/mmRegistry";

Oop sysOopRegistryOop = 0;
Oop *sysOopRegistry = nullptr;
int firstFreeSlotX = fixedSysOopSlots;
int prevFirstFreeSlotX = fixedSysOopSlots;

static ObjectHeader *registryHeader() { return hdr(sysOopRegistryOop); }

int sysOopRegistrySize(void) { return (int)slotCount(registryHeader()); }

static void reloadRegistry() {
  sysOopRegistry = slotsOf(registryHeader());
  immediateTable[1] = sysOopRegistry[characterClassX];
  immediateTable[3] = sysOopRegistry[smallIntegerClassX];
}

void updateSysOopRegistryPtrs(int forwarding) {
  if (forwarding) {
    ObjectHeader *r = registryHeader();
    if (isOldObj(r) && isMarked(r)) sysOopRegistryOop = r->dataPtr;
  }
  reloadRegistry();
  if (!forwarding) return;
  int n = sysOopRegistrySize();
  for (int i = 0; i < n; i++) {
    Oop o = sysOopRegistry[i];
    if (isHeapOop(o) && isOldAddress(o) && isMarked(hdr(o))) sysOopRegistry[i] = hdr(o)->dataPtr;
  }
}

int growSysOopRegistry(int slots) {
  uint32_t preferred = slots > sysOopRegistryGrowthSlots ? (uint32_t)slots : sysOopRegistryGrowthSlots;
  if (!growOldObject(registryHeader(), preferred, (uint32_t)slots)) return 0;
  reloadRegistry();
  return 1;
}

void initSysOopRegistry(void) {
  int size = sysOopRegistrySize();
  if (size < fixedSysOopSlots && !growSysOopRegistry(fixedSysOopSlots - size))
    reportFatal("Not enough space to initialize the well-known-oop registry", qvtErrorStatus | esFatal, reportedPath,
                __LINE__);
  firstFreeSlotX = fixedSysOopSlots;
  reloadRegistry();
  int from = prevFirstFreeSlotX < fixedSysOopSlots ? prevFirstFreeSlotX : fixedSysOopSlots;
  if (from < 0) from = 0;
  Oop nil = nilOop();
  for (int i = from; i < sysOopRegistrySize(); i++) registerSysOop(nil, i);
}

int registerSysOop(Oop oop, int index) {
  storeSlot(registryHeader(), (uint32_t)index, oop, reportedPath, __LINE__);
  return index;
}

int allocSysOopSlot(void) {
  if (firstFreeSlotX >= sysOopRegistrySize() && !growSysOopRegistry(1)) return -1;
  return firstFreeSlotX++;
}

int registerNewSysOop(Oop oop) {
  int index = allocSysOopSlot();
  if (index < 0) return index;
  return registerSysOop(oop, index);
}

Oop freeSysOopSlot(int index) {
  if (index < fixedSysOopSlots || index >= firstFreeSlotX) return 0;
  Oop previous = sysOopRegistry[index];
  registerSysOop(nilOop(), index);
  if (index == firstFreeSlotX - 1) firstFreeSlotX--;
  return previous;
}

int maxValidSysOopX(void) { return firstFreeSlotX - 1; }

void shrinkSysOopRegistry(void) {
  int n = sysOopRegistrySize();
  int unused = n - firstFreeSlotX;
  if (unused <= n / 4) return;
  int excess = unused - sysOopRegistryGrowthSlots;
  if (excess <= 0) return;
  if (shrinkOldObject(registryHeader(), (uint32_t)excess, 0)) reloadRegistry();
}

void sysOopRegistryPostGCChecks(void) {}

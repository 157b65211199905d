// The Semaphore registry (see ntSemRegistry.h).
//
// Invariants: a slot holds nil (taken, no Semaphore), a Semaphore (taken),
// or a SmallInteger (free: the index of the next free slot, -1 ending the
// list); following the list from semaphoreFreeHead visits every free slot
// once. A fresh registry's list runs from the highest index down to 0, so
// the first allocations answer 63, 62, ... Native code holds indexes only;
// the Array is read from its registry slot at every use because any
// allocation may move it. Engine thread only.
//
// The checks that refuse a free index (a double free would put a slot on
// the list twice and hand it out to two owners) and that signal only
// Semaphores are this file's own: a stale or forged index must not corrupt
// the list or send a signal to some other object.
#include "platpc/ntSemRegistry.h"

#include "mman/mmNewSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmSignal.h"

static const char reportedPath[] = "src/platpc/ntSemRegistry";

int semaphoreRegistryX = -1;
int32_t semaphoreRegistrySize = semaphoreRegistryInitialSize;
int32_t semaphoreFreeHead = -1;

namespace {

ObjectHeader *registryArray() {
  if (semaphoreRegistryX < 1) return nullptr;
  Oop array = sysOop(semaphoreRegistryX);
  return isSmallInteger(array) || array == nilOop() ? nullptr : hdr(array);
}

bool isTaken(ObjectHeader *array, int32_t index) {
  return index >= 0 && index < semaphoreRegistrySize && !isSmallInteger(slotsOf(array)[index]);
}

// Chains slots from..to-1 of a fresh part: from gets -1, each later one
// its predecessor; the head becomes to - 1.
void chainFree(ObjectHeader *array, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; i++) slotsOf(array)[i] = smallIntegerOop(i == from ? -1 : i - 1);
  semaphoreFreeHead = to - 1;
}

}  // namespace

int initSemaphoreRegistry(void) {
  semaphoreRegistrySize = semaphoreRegistryInitialSize;
  semaphoreFreeHead = -1;
  ObjectHeader *array = allocVSObj(sysOop(arrayClassX), (uint32_t)semaphoreRegistrySize);
  if (!array) return 0;
  Oop arrayOop = oopOf(array);
  if (semaphoreRegistryX < 1) {
    int slot = allocSysOopSlot();
    if (slot < 1) return 0;
    semaphoreRegistryX = slot;
  }
  registerSysOop(arrayOop, semaphoreRegistryX);
  chainFree(hdr(sysOop(semaphoreRegistryX)), 0, semaphoreRegistrySize);
  return 1;
}

int32_t allocSemaphoreIndex(void) {
  if (!registryArray()) return -1;
  if (semaphoreFreeHead < 0) {
    int32_t size = semaphoreRegistrySize;
    if (size > 0x3FFFFFFF / 2) return -1;
    ObjectHeader *grown = allocVSObj(sysOop(arrayClassX), (uint32_t)size * 2);
    if (!grown) return -1;
    Oop grownOop = oopOf(grown);
    ObjectHeader *old = registryArray();  // the allocation may have moved it
    for (int32_t i = 0; i < size; i++) storeSlot(grown, (uint32_t)i, slotsOf(old)[i], reportedPath, __LINE__);
    registerSysOop(grownOop, semaphoreRegistryX);
    semaphoreRegistrySize = size * 2;
    chainFree(hdr(grownOop), size, size * 2);
  }
  ObjectHeader *array = registryArray();
  int32_t index = semaphoreFreeHead;
  semaphoreFreeHead = smallIntegerValue(slotsOf(array)[index]);
  slotsOf(array)[index] = nilOop();
  return index;
}

int freeSemaphoreIndex(int32_t index) {
  ObjectHeader *array = registryArray();
  if (!array || !isTaken(array, index)) return 0;
  slotsOf(array)[index] = smallIntegerOop(semaphoreFreeHead);
  semaphoreFreeHead = index;
  return 1;
}

int32_t setSemaphoreAt(Oop semaphore, int32_t index) {
  ObjectHeader *array = registryArray();
  if (!array || !isTaken(array, index)) return -1;
  storeSlot(array, (uint32_t)index, semaphore, reportedPath, __LINE__);
  return index;
}

int32_t clearSemaphoreAt(int32_t index) {
  ObjectHeader *array = registryArray();
  if (!array || !isTaken(array, index)) return -1;
  slotsOf(array)[index] = nilOop();
  return index;
}

int semaphoreWaitsAt(int32_t index) {
  ObjectHeader *array = registryArray();
  return array && isTaken(array, index) && isSemaphore(slotsOf(array)[index]);
}

void signalSemaphoreAt(int32_t index) {
  ObjectHeader *array = registryArray();
  if (!array || !isTaken(array, index)) return;
  Oop held = slotsOf(array)[index];
  if (held == nilOop()) return;
  slotsOf(array)[index] = nilOop();
  if (isSemaphore(held)) asynchSignal(held);
}

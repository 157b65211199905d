// Stand-in for asynchSignal until the process scheduler exists: with no
// scheduler no process can wait on a Semaphore, so a signal can only be
// counted as an excess signal (slot 2). The scheduler's definition replaces
// this weak one.
#include "mman/mmSignal.h"

constexpr int excessSignalsSlot = 2;

__attribute__((weak)) void asynchSignal(Oop semaphore) {
  if (!isHeapOop(semaphore) || !hasPointers(hdr(semaphore)) || slotCount(hdr(semaphore)) <= excessSignalsSlot) return;
  Oop *excess = &slotsOf(hdr(semaphore))[excessSignalsSlot];
  if (isSmallInteger(*excess) && smallIntegerValue(*excess) < smallIntegerMax)
    *excess = smallIntegerOop(smallIntegerValue(*excess) + 1);
}

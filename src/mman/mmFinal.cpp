// The finalization queue, the side of it that the collectors use.
//
// The queue grows only when the image has asked to be told (a finalization
// Semaphore slot exists and holds a Semaphore); otherwise entries that do not
// fit are counted as lost, and the image learns of the loss when it next
// reads the queue. Overflow never fails a collection.
#include "mman/mmFinal.h"

#include "ext/exError.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmSignal.h"

static const char reportedPath[] = "src/mman/mmFinal";

constexpr uint32_t finalQueueInitialBytes = 100;
constexpr uint32_t finalQueueSlackSlots = 250;  // free slots a shrunk queue keeps

FinalQueue finalQueue = {};
int finalizationSemaphoreX = -1;

static Oop *slotAt(uint32_t address) { return (Oop *)(uintptr_t)address; }

// The first queue slot: the body after the named slots.
static uint32_t queueBegin(ObjectHeader *q) {
  uint32_t named = namedSlotsOfFormat(classFormat(q->classWord));
  uint32_t slots = slotCount(q);
  return q->dataPtr + 4 * (named < slots ? named : slots);
}

// The queue that registry slot 36 holds, when it can be one: an old weak
// object (the image can store anything into the slot; a byte object would
// take entries the collectors do not see, a new one cannot be in the rt).
static ObjectHeader *slotQueue() {
  Oop q = sysOop(finalQueueOopX);
  if (!isHeapOop(q) || isNewOop(q) || !isWeak(hdr(q))) return nullptr;
  return hdr(q);
}

// The cursors of another object than the one the slot holds now (the
// image replaced the queue) are taken afresh from its body: its entries
// are those not nil, and nothing is written past it.
static void adoptFinalQueue(ObjectHeader *q) {
  Oop nil = nilOop();
  finalQueue.begin = finalQueue.read = finalQueue.write = queueBegin(q);
  finalQueue.end = q->dataPtr + 4 * slotCount(q);
  while (finalQueue.read < finalQueue.end && *slotAt(finalQueue.read) == nil) finalQueue.read += 4;
  for (uint32_t a = finalQueue.read; a < finalQueue.end; a += 4)
    if (*slotAt(a) != nil) finalQueue.write = a + 4;
  if (finalQueue.write < finalQueue.read) finalQueue.write = finalQueue.read;
}

ObjectHeader *finalQueueObject(void) {
  ObjectHeader *q = slotQueue();
  if (q && (finalQueue.begin != queueBegin(q) || finalQueue.end != q->dataPtr + 4 * slotCount(q))) adoptFinalQueue(q);
  return q;
}

void updateFinalQueuePtrs(int forwarding) {
  ObjectHeader *q = slotQueue();
  if (!q) {
    finalQueue = {0, 0, 0, 0, finalQueue.lost};
    return;
  }
  if (forwarding && isOldAddress(q->classWord) && isMarked(hdr(q->classWord))) q->classWord = hdr(q->classWord)->dataPtr;
  uint32_t readOffset = finalQueue.read - finalQueue.begin;
  uint32_t writeOffset = finalQueue.write - finalQueue.begin;
  finalQueue.begin = queueBegin(q);
  finalQueue.end = q->dataPtr + 4 * slotCount(q);
  finalQueue.read = finalQueue.begin + readOffset;
  finalQueue.write = finalQueue.begin + writeOffset;
  // The queue's class may have changed since (adopted by a class with more
  // named slots): the first queue slot then moved up, and the cursors must
  // not pass the body's end.
  if (finalQueue.write > finalQueue.end) finalQueue.write = finalQueue.end;
  if (finalQueue.read > finalQueue.write) finalQueue.read = finalQueue.write;
}

void initFinalQueue(void) {
  if (!slotQueue()) {
    ObjectHeader *q = allocInOldSpace(sysOop(weakArrayClassX), 0, finalQueueInitialBytes, flagsWeakPointers, nilOop(), 1);
    if (!q) reportFatal("Unable to create finalization queue.", esFatal | ecNoSpace, reportedPath, __LINE__);
    registerSysOop(oopOf(q), finalQueueOopX);
  }
  ObjectHeader *q = slotQueue();
  finalQueue.begin = finalQueue.read = queueBegin(q);
  finalQueue.end = q->dataPtr + 4 * slotCount(q);
  finalQueue.write = finalQueue.begin;
  while (finalQueue.write < finalQueue.end && *slotAt(finalQueue.write) != nilOop()) finalQueue.write += 4;
  finalQueue.lost = 0;
}

void shiftFinalQueueEntries(void) {
  if (finalQueue.read <= finalQueue.begin) return;
  uint32_t to = finalQueue.begin;
  for (uint32_t from = finalQueue.read; from < finalQueue.write; from += 4, to += 4) *slotAt(to) = *slotAt(from);
  for (uint32_t a = to; a < finalQueue.write; a += 4) *slotAt(a) = nilOop();
  finalQueue.read = finalQueue.begin;
  finalQueue.write = to;
}

static bool semaphoreRegistered() {
  return finalizationSemaphoreX >= 0 && sysOop(finalizationSemaphoreX) != nilOop();
}

void growFinalQueue(uint32_t minimum) {
  if (finalQueue.read > finalQueue.begin) {
    shiftFinalQueueEntries();
    return;
  }
  ObjectHeader *q = finalQueueObject();
  if (!q || !semaphoreRegistered()) return;
  uint32_t entries = (finalQueue.write - finalQueue.read) / 4;
  uint32_t half = (entries + 1) / 2;
  if (growOldObject(q, half > minimum ? half : minimum, minimum)) updateFinalQueuePtrs(0);
}

static void storeEntry(ObjectHeader *entry) {
  ObjectHeader *q = finalQueueObject();
  storeCheck(q, oopOf(entry), reportedPath, __LINE__);
  *slotAt(finalQueue.write) = oopOf(entry);
  finalQueue.write += 4;
}

void addToFinalQueue(ObjectHeader *weak) {
  if (!finalQueueObject()) return;
  if (finalQueue.lost) {
    finalQueue.lost++;
    return;
  }
  if (finalQueue.write >= finalQueue.end) growFinalQueue(1);
  if (finalQueue.write >= finalQueue.end) {
    finalQueue.lost++;
    return;
  }
  storeEntry(weak);
}

int reserveOnEphemeronQueue(uint32_t n) {
  if (!finalQueueObject()) return 0;
  shiftFinalQueueEntries();
  if ((finalQueue.end - finalQueue.write) / 4 >= n) return 1;
  growFinalQueue(n);
  uint32_t free = (finalQueue.end - finalQueue.write) / 4;
  if (free >= n) return 1;
  finalQueue.lost = n - free;
  return 0;
}

void addToEphemeronQueue(ObjectHeader *ephemeron) {
  storeEntry(ephemeron);
  ephemeron->flags &= ~fWeakMask;
}

void signalFinalizationSemaphoreIfRequired(void) {
  if ((finalQueue.write > finalQueue.read || finalQueue.lost) && semaphoreRegistered())
    asynchSignal(sysOop(finalizationSemaphoreX));
}

void shrinkFinalQueue(void) {
  ObjectHeader *q = finalQueueObject();
  if (!q) return;
  shiftFinalQueueEntries();
  uint32_t words = slotCount(q);
  uint32_t free = (finalQueue.end - finalQueue.write) / 4;
  if (words <= 256 || free <= words / 4 || free <= finalQueueSlackSlots) return;
  if (shrinkOldObject(q, free - finalQueueSlackSlots, 0)) updateFinalQueuePtrs(0);
}

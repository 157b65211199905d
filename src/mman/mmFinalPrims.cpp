// The finalization primitives: the image's Semaphore, reading the queue,
// testing and setting weakness and ephemeronness, growing the queue.
#include "ext/exPrimUtil.h"
#include "mman/mmFinal.h"
#include "mman/mmIncGC.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmSignal.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

constexpr int pfFinalQueueOverflow = 26;

Oop *slotAt(uint32_t address) { return (Oop *)(uintptr_t)address; }
// A loss count alone is news: the image must hear of an overflow even when no entry is waiting.
bool queueHasNews() { return finalQueue.write > finalQueue.read || finalQueue.lost; }
bool isBoolean(Oop o) { return o == trueOop() || o == falseOop(); }

// Answers the receiver. Passing nil keeps the registry slot but empties it, which stops both
// signalling and automatic growth of the queue; a later call reuses the same slot.
Oop primSetFinalizationSemaphore(Oop receiver, Oop semaphore) {
  bool isSemaphore = semaphore != nilOop() && isKindOf(semaphore, sysOop(semaphoreClassX));
  if (semaphore != nilOop() && !isSemaphore) return fail(pfBadArgument);
  if (finalizationSemaphoreX < 0) {
    int slot = allocSysOopSlot();
    if (slot < 0) return fail(pfNoMemory);
    finalizationSemaphoreX = slot;
  }
  registerSysOop(semaphore, finalizationSemaphoreX);
  // Entries may have been queued while no Semaphore was set, so it is signalled at once instead of
  // at the next collection.
  if (isSemaphore && queueHasNews()) asynchSignal(semaphore);
  return receiver;
}

// After an overflow the image is told once: the queued ephemerons stay, the
// weak objects (which the image must find again itself), tombstones and nils
// go.
Oop reportOverflow() {
  ObjectHeader *q = finalQueueObject();
  Oop nil = nilOop(), tombstone = sysOop(weakTombstoneOopX);
  uint32_t to = finalQueue.begin;
  // Compacts in place: the target never passes the source, so no unread entry is overwritten. With
  // read at slot 2, write at slot 5 and only slot 3 worth keeping, that entry goes to slot 0 and
  // slots 1 to 4 become nil.
  for (uint32_t from = finalQueue.read; from < finalQueue.write; from += 4) {
    Oop entry = *slotAt(from);
    // Queued ephemerons pass this test because addToEphemeronQueue cleared their weakness bits.
    if (entry == nil || entry == tombstone || (isHeapOop(entry) && isWeak(hdr(entry)))) continue;
    *slotAt(to) = entry;
    to += 4;
  }
  for (uint32_t a = to; a < finalQueue.write; a += 4) *slotAt(a) = nil;
  finalQueue.read = finalQueue.begin;
  finalQueue.write = to;
  uint32_t detail = finalQueue.lost + (q ? slotCount(q) : 0);
  // Until this is zero, addToFinalQueue only counts new weak objects and stores none.
  finalQueue.lost = 0;
  return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfFinalQueueOverflow), detail));
}

Oop primNextFinalizationEntry(Oop) {
  Oop nil = nilOop();
  if (finalizationSemaphoreX < 0 || !finalQueueObject()) return nil;
  // The loss is reported before any entry; the ephemerons kept are handed out by later calls.
  if (finalQueue.lost) return reportOverflow();
  Oop tombstone = sysOop(weakTombstoneOopX), queue = oopOf(finalQueueObject());
  while (finalQueue.read < finalQueue.write) {
    Oop entry = *slotAt(finalQueue.read);
    *slotAt(finalQueue.read) = nil;
    finalQueue.read += 4;
    if (entry != tombstone && entry != queue && entry != nil) return entry;
  }
  finalQueue.read = finalQueue.write = finalQueue.begin;
  return nil;
}

Oop primIsWeak(Oop receiver) { return booleanOop(!isImmediate(receiver) && isWeak(hdr(receiver))); }
Oop primIsEphemeron(Oop receiver) { return booleanOop(!isImmediate(receiver) && isEphemeron(hdr(receiver))); }

// A pointer object whose class's format allows the kind.
bool mayBecomeWeak(Oop o) {
  if (isImmediate(o) || !hasPointers(hdr(o))) return false;
  uint32_t format = classFormat(classOf(o));
  // Weakness needs an indexable format and ephemeronness a fixed one with a named slot, so no
  // object qualifies for both.
  return formatIsIndexable(format) && (format & cfWeak);
}
bool mayBecomeEphemeron(Oop o) {
  if (isImmediate(o) || !hasPointers(hdr(o))) return false;
  uint32_t format = classFormat(classOf(o));
  return !formatIsIndexable(format) && namedSlotsOfFormat(format) && (format & cfEphemeron);
}

Oop primSetWeak(Oop receiver, Oop flag) {
  if (!mayBecomeWeak(receiver)) return fail(pfBadReceiver);
  if (!isBoolean(flag)) return fail(pfBadArgument);
  ObjectHeader *h = hdr(receiver);
  bool was = isWeak(h), want = flag == trueOop();
  if (was != want) {
    // Setting the state an immutable object already has still succeeds; only a real change fails.
    if (isImmutableObj(h)) return fail(pfImmutable);
    h->flags = (h->flags & ~fWeakMask) | (want ? fGCSpecial : 0);
    incGCObjWeaknessChanged(h, want);
  }
  return booleanOop(was);
}

Oop primSetEphemeron(Oop receiver, Oop flag) {
  if (!mayBecomeEphemeron(receiver)) return fail(pfBadReceiver);
  if (!isBoolean(flag)) return fail(pfBadArgument);
  ObjectHeader *h = hdr(receiver);
  bool was = isEphemeron(h), want = flag == trueOop();
  if (was != want) {
    if (isImmutableObj(h)) return fail(pfImmutable);
    // This also rearms an ephemeron that lost its bits when it was queued.
    h->flags = (h->flags & ~fWeakMask) | (want ? fWeakMask : 0);
    incGCObjEphemeronnessChanged(h, want);
  }
  return booleanOop(was);
}

// The size is the wanted total, not an increase: 150 for a queue of 100 slots asks for 50 more.
Oop primGrowFinalQueue(Oop receiver, Oop size) {
  if (!isSmallInteger(size)) return fail(pfBadArgument);
  ObjectHeader *q = finalQueueObject();
  int32_t n = smallIntegerValue(size);
  // The sign is tested before the cast, which would turn -1 into a huge size.
  if (!q || n <= 0 || (uint32_t)n <= slotCount(q)) return receiver;
  uint32_t extra = (uint32_t)n - slotCount(q);
  if (!growOldObject(q, extra, extra))
    return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfNoMemory), (uint32_t)n));
  // Growth can move the body, so the cursors are rebuilt from their offsets.
  updateFinalQueuePtrs(0);
  return receiver;
}

}  // namespace

void initFinalizationPrims(void) {
  addCPrimitive(300, primSetFinalizationSemaphore, 1);
  addCPrimitive(301, primNextFinalizationEntry, 0);
  addCPrimitive(465, primIsWeak, 0);
  addCPrimitive(466, primIsEphemeron, 0);
  addCPrimitive(467, primSetWeak, 1);
  addCPrimitive(468, primSetEphemeron, 1);
  addCPrimitive(469, primGrowFinalQueue, 1);
}

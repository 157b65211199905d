// The incremental collector is not built yet; it never leaves its resting
// state, so the store check never asks it to mark. incMarkObj sets the mark
// bit, the part of its work that needs no mark stack; pushing the object on
// the mark stack comes with the collector, and with it the weak and
// ephemeron lists that a rescan also updates.
#include "mman/mmIncGC.h"

#include <initializer_list>

char currentIncGCState = incResting;

void incMarkObj(ObjectHeader *h) { h->flags |= fMarked; }

static void markIfOldUnmarked(Oop o) {
  if (isHeapOop(o) && isOldAddress(o) && !isMarked(hdr(o))) incMarkObj(hdr(o));
}

// Marks what a marked object refers to: its class and its slots.
static void incRescanMarkedObject(ObjectHeader *h) {
  if (!(h->classWord & 1)) markIfOldUnmarked(h->classWord);
  if (!hasPointers(h) || !h->dataPtr || sizeCode(h) > sizeCodeExtended) return;
  uint32_t n = slotCount(h);
  // A weak object holds its indexed referents weakly.
  if (isWeak(h) && !(h->classWord & 1)) {
    uint32_t named = namedSlotsOfFormat(classFormat(h->classWord));
    if (named < n) n = named;
  }
  for (uint32_t i = 0; i < n; i++) markIfOldUnmarked(slotsOf(h)[i]);
}

void incGCOtEntriesSwapped(ObjectHeader *a, ObjectHeader *b) {
  if (currentIncGCState != incMarking) return;
  for (ObjectHeader *h : {a, b})
    if (!isNewObj(h) && isMarked(h)) incRescanMarkedObject(h);
}

// The incremental collector is not built yet; it never leaves its resting
// state, so the store check never asks it to mark. incMarkObj sets the mark
// bit, the part of its work that needs no mark stack; pushing the object on
// the mark stack comes with the collector, and with it the weak and
// ephemeron lists that a rescan also updates.
#include "mman/mmIncGC.h"

#include "ext/exError.h"
#include "mman/mmCompact.h"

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

// A class change (primitives 535 and 536) may
// make an object weak or strong: while marking, a marked old object or a
// perm object has what it refers to under its new kind marked again.
void incGCObjClassChanged(ObjectHeader *h, int wasWeak, int wasEphemeron) {
  if (currentIncGCState != incMarking || isNewObj(h)) return;
  if (isMarked(h) || isPermObj(h)) incRescanMarkedObject(h);
}

// The collector never leaves its resting state yet, so there is no cycle to
// finish or undo; the old-space counts it keeps are cleared all the same. A
// state other than resting can only come from a collector that is not
// built, and is reported rather than guessed at.
void blowAwayIncGC(void) {
  if (currentIncGCState != incResting)
    reportFatal("blowAwayIncGC: incremental GC in unknown state", esFatal | esCauseVMBug, "src/mman/mmIncGC",
                __LINE__);
  resetIncSweepCounts();
  resetIncUnmarkCounts();
  resetFragmentationCounts();
}

void incGCObjWeaknessChanged(ObjectHeader *h, int) {
  if (currentIncGCState != incMarking || isNewObj(h)) return;
  if (isMarked(h) || isPermObj(h)) incRescanMarkedObject(h);
}

void incGCObjEphemeronnessChanged(ObjectHeader *h, int flag) { incGCObjWeaknessChanged(h, flag); }

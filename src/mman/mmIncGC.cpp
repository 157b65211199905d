// The incremental collector is not built yet; it never leaves its resting
// state, so the store check never asks it to mark. incMarkObj sets the mark
// bit, the part of its work that needs no mark stack; pushing the object on
// the mark stack comes with the collector.
#include "mman/mmIncGC.h"

char currentIncGCState = incResting;

void incMarkObj(ObjectHeader *h) { h->flags |= fMarked; }

// Only a marking collector has anything to rescan; this one never marks.
void incGCObjClassChanged(ObjectHeader *h, int wasWeak, int wasEphemeron) {
  if (currentIncGCState != incMarking || isNewObj(h)) return;
  if (isMarked(h) || isPermObj(h)) incMarkObj(h);
}

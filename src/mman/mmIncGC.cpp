// The incremental collector is not built yet; it never leaves its resting
// state, so the store check never asks it to mark. incMarkObj sets the mark
// bit, the part of its work that needs no mark stack; pushing the object on
// the mark stack comes with the collector.
#include "mman/mmIncGC.h"

char currentIncGCState = incResting;

void incMarkObj(ObjectHeader *h) { h->flags |= fMarked; }

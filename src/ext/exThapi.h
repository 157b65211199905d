// The threaded-call interface's side of the scheduler.
#pragma once
#include "mman/mmObject.h"

extern "C" {
// Told of every process that terminates (abandoned, or dropped from a run
// list without a context) so that threaded calls bound to it are released.
// A no-op until the threaded interface exists; it installs its own function.
extern void (*NBAPICheckProcessTermination)(Oop process);
// Sets the threaded interface up (from initUserPrimitives at start-up).
void InitializeNBAPI(void);
}

// The scavenger's globals that allocation, the remembered tables and the
// stack enumerators read.
#pragma once

#include "mman/mmObject.h"

extern "C" {
extern int scavengeInProgress;
extern int tenureToShrinkRememberedTable;
// Copies a new-space object whose header is not yet forwarded and leaves the
// forwarding address (with a non-zero tag in the two low bits) in the first
// header word. The scavenger installs its copyAndForward here; null until then.
extern void (*scavengeCopyAndForward)(ObjectHeader *h);
}

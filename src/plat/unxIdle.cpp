// The idle wait and descriptor polling of the Linux build.
//
// Nothing waits on descriptors yet (no Semaphore can be attached to one), so
// the wait has nothing to poll and input synchronisation has nothing to read.
#include "plat/unxIdle.h"

extern "C" {
void waitForIO(void) {}
void signal_userfds(void) {}
}

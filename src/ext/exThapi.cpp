// The threaded-call interface: only its seam so far (see exThapi.h).
#include "ext/exThapi.h"

static void noThreadedInterface(Oop) {}

void (*NBAPICheckProcessTermination)(Oop process) = noThreadedInterface;

void InitializeNBAPI(void) {}

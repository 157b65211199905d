// Timers: the clock is started with the engine; timer slots come later.
#include "ext/exTimer.h"

#include "plat/platform.h"

extern "C" void initTime(void) { pdInitTime(); }

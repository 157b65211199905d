// Stand-in for maybeCallCFatalError until the call-out machinery exists:
// with no call-out there is never one to fail, so a fatal signal always
// takes its default course. The call-out code's definition replaces this
// weak one.
#include "ext/exCallFault.h"

__attribute__((weak)) void maybeCallCFatalError(int, uint32_t) {}

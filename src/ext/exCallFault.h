// A fatal signal during a C call-out becomes a failure of that call-out.
#pragma once
#include <cstdint>

extern "C" {
// Called by the fatal-signal handler: inside a call-out it fails the
// call-out and does not return; otherwise it returns and the signal takes
// its default course.
void maybeCallCFatalError(int signal, uint32_t value);
}

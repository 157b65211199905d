// Stand-in for incrementProfile until the profiler's sample tables exist:
// every sample goes to one catch-all counter. The profiler's definition
// replaces this weak one.
#include "stack/profile.h"

volatile uint32_t profileSamplesStandIn = 0;

__attribute__((weak)) void incrementProfile(uint32_t) { profileSamplesStandIn = profileSamplesStandIn + 1; }

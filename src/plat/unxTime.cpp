// The clock of the Linux build: microseconds since 1 January 1901 from the
// time of day, and the clock tick that bounds how early the idle wait may
// give up on a timer.
#include <sys/time.h>
#include <unistd.h>

#include "ext/exError.h"
#include "plat/platform.h"
#include "plat/unxSig.h"

static const char reportedPath[] = "src/plat/unxTime";

// Seconds from 1 January 1901 to 1 January 1970 (69 years, 17 of them leap).
constexpr uint64_t secondsFrom1901To1970 = (69ull * 365 + 17) * 86400;
static_assert(secondsFrom1901To1970 == 2177452800ull);

int32_t sysClockResolution = 10;
static struct timeval startTime;

extern "C" {

int32_t clockResolutionFor(long ticksPerSecond) {
  if (ticksPerSecond <= 0) return 10;
  return (int32_t)((4000 / ticksPerSecond + 3) >> 2);
}

void pdInitTime(void) {
  sysClockResolution = clockResolutionFor(sysconf(_SC_CLK_TCK));
  gettimeofday(&startTime, nullptr);
}

uint64_t pdMicrosecondClock(void) {
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) reportFatal(nullptr, 0x10400, reportedPath, __LINE__);
  return ((uint64_t)now.tv_sec + secondsFrom1901To1970) * 1000000 + (uint64_t)now.tv_usec;
}

}  // extern "C"

// The clock and the interval timers of the Linux build.
#include <sys/time.h>
#include <ctime>

#include "plat/platform.h"

// Seconds from 1 January 1901 to 1 January 1970 (69 years, 17 of them leap).
constexpr uint64_t secondsFrom1901To1970 = (69ull * 365 + 17) * 86400;

static struct timeval startTime;

extern "C" {

void pdInitTime(void) { gettimeofday(&startTime, nullptr); }

uint64_t pdMicrosecondClock(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return ((uint64_t)now.tv_sec + secondsFrom1901To1970) * 1000000 + (uint64_t)now.tv_nsec / 1000;
}

void pdTerminateTimer(void) {
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
}

void pdStopProfileTimer(int) {
  struct itimerval off = {};
  setitimer(ITIMER_PROF, &off, nullptr);
}

}  // extern "C"

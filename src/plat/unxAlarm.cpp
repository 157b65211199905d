// The delay timer and the profiling timer of the Linux build.
//
// The delay timer is the real-time interval timer, armed one shot; its
// SIGALRM only raises request 1 (unxSig). The timer slots of the engine
// decide what it is armed for (exTimer).
#include <sys/time.h>

#include "ext/exError.h"
#include "ext/exTimer.h"
#include "plat/platform.h"
#include "plat/unxSig.h"
#include "stack/vmRequests.h"

static const char reportedPath[] = "src/plat/unxAlarm";

// The furthest a deadline may lie ahead (about 365.22 days).
constexpr uint64_t latestArmableDelta = 7347ull << 32;

uint32_t profile_text_lopc, profile_text_hipc, profile_nzone_lopc, profile_nzone_hipc;

// The engine's program text, as the linker lays it out.
extern "C" char __executable_start[], etext[];

namespace {

// The delay timer's remaining time in milliseconds; -1 when it cannot be read.
int64_t remainingMilliseconds() {
  struct itimerval left;
  if (getitimer(ITIMER_REAL, &left) != 0) return -1;
  return (int64_t)left.it_value.tv_sec * 1000 + left.it_value.tv_usec / 1000;
}

}  // namespace

extern "C" {

int pdSignalAtMicroseconds(uint32_t low, uint32_t high, uint32_t *latestOut) {
  uint64_t target = (uint64_t)high << 32 | low;
  uint64_t now = pdMicrosecondClock();
  if (target <= now) {
    timeExpired();
    return 1;
  }
  uint64_t delta = target - now;
  if (delta > latestArmableDelta) {
    uint64_t latest = now + latestArmableDelta;
    if (latestOut) {
      latestOut[0] = (uint32_t)latest;
      latestOut[1] = (uint32_t)(latest >> 32);
    }
    return 0;
  }
  struct itimerval once = {};
  once.it_value.tv_sec = (time_t)(delta / 1000000);
  once.it_value.tv_usec = (suseconds_t)(delta % 1000000);
  if (setitimer(ITIMER_REAL, &once, nullptr) != 0) doReportError("Unable to set timer", esCausePlatform, reportedPath, __LINE__);
  return 1;
}

void pdTerminateTimer(void) {
  struct itimerval off = {};
  if (setitimer(ITIMER_REAL, &off, nullptr) != 0)
    doReportError("Unable to clear delay timer", esCausePlatform, reportedPath, __LINE__);
}

int pdCheckTimer(int nearOk) {
  if (isRequested(reqTimer) || !isTimerSemaphoreTimerActive()) return 0;
  int64_t left = remainingMilliseconds();
  if (left < 0) {
    doReportError("Unable to get timer", esCausePlatform, reportedPath, __LINE__);
    left = 0;
  }
  if (left > sysClockResolution || (!nearOk && left != 0) || isRequested(reqTimer)) return 0;
  setRequest(reqTimer);
  return 1;
}

int pollTimeout(void) {
  if (!isTimerActive()) return -1;
  int64_t left = remainingMilliseconds();
  if (left < 0) return 2 * sysClockResolution;
  int64_t timeout = left + sysClockResolution;
  return timeout > INT32_MAX ? INT32_MAX : (int)timeout;
}

void pdInitProfile(uint32_t zoneStart, uint32_t zoneSize) {
  profile_text_lopc = (uint32_t)(uintptr_t)__executable_start;
  profile_text_hipc = (uint32_t)(uintptr_t)etext;
  profile_nzone_lopc = zoneStart;
  profile_nzone_hipc = zoneStart + zoneSize;
}

void pdStartProfileTimer(void) {
  registerSignal(SIGPROF);
  struct itimerval every = {};
  every.it_value.tv_usec = 1000;
  every.it_interval.tv_usec = 1000;
  if (setitimer(ITIMER_PROF, &every, nullptr) != 0)
    doReportError("Unable to set profile timer", esCausePlatform, reportedPath, __LINE__);
}

int pdStopProfileTimer(int quiet) {
  struct itimerval off = {};
  if (setitimer(ITIMER_PROF, &off, nullptr) == 0) return 0;
  if (quiet) return quiet;
  doReportError("Unable to clear profile timer", esCausePlatform, reportedPath, __LINE__);
  return 0;
}

}  // extern "C"

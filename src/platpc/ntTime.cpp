// The clock of the Windows build: the performance counter, disciplined
// against the system time (the arithmetic is in ntClock.cpp).
//
// The engine thread and the delay thread both read the clock, and a reading
// may adjust its state: a lock keeps two readings from adjusting it at once.
#include <windows.h>

#include "ext/exError.h"
#include "plat/platform.h"
#include "platpc/ntClock.h"
#include "platpc/ntPlatform.h"

static const char reportedPath[] = "src/platpc/ntTime";

int32_t sysClockResolution = 10;

namespace {

ClockState clock;
CRITICAL_SECTION clockLock;
bool clockLockReady;

uint64_t systemFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return ((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

uint64_t systemMicroseconds() { return fileTimeToClockMicroseconds(systemFileTime()); }

uint64_t counterMicroseconds() {
  LARGE_INTEGER count;
  if (!QueryPerformanceCounter(&count))
    reportFatal("No hires timer present; can't provide microsecond clock", 0x22400, reportedPath, __LINE__);
  return counterToMicroseconds((uint64_t)count.QuadPart, clock.counterFrequency);
}

}  // namespace

extern "C" {

void clockResyncOnPowerEvent(void) { __atomic_store_n(&clock.resyncPending, 1, __ATOMIC_SEQ_CST); }

void pdInitTime(void) {
  InitializeCriticalSection(&clockLock);
  clockLockReady = true;
  LARGE_INTEGER frequency;
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0)
    clock.systemTimeOnly = 1;
  else
    clock.counterFrequency = (uint64_t)frequency.QuadPart;
  if (!clock.systemTimeOnly) {
    uint64_t system = systemMicroseconds();
    clockResync(&clock, system, counterMicroseconds());
  }
  initAlarmThreads();
}

uint64_t pdMicrosecondClock(void) {
  if (clock.systemTimeOnly || !clockLockReady) return systemMicroseconds();
  EnterCriticalSection(&clockLock);
  uint64_t now = clockReading(&clock, counterMicroseconds(), systemMicroseconds);
  LeaveCriticalSection(&clockLock);
  return now;
}

}  // extern "C"

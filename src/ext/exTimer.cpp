// Timers: the engine's timer slots multiplexed onto the platform's single
// one-shot timer, the image's delay (the timer Semaphore), and the
// child-status Semaphore.
//
// The platform timer holds the earliest armed deadline (slot 0 wins a tie);
// its expiry only raises request 1, and the engine thread serves it with
// timeExpired, which runs the due callback and programs the next deadline.
//
// Invariants:
// - programmedSlot, when set, is an armed slot and the platform timer runs
//   for its deadline (timerActive);
// - everything here runs on the engine thread; only the platform timer's
//   expiry comes from a signal handler, and it only raises the request.
#include "ext/exTimer.h"

#include "ext/exConvert.h"
#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "ext/exStart.h"
#include "mman/mmRegistry.h"
#include "mman/mmSignal.h"
#include "plat/platform.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/ext/exTimer";

TimerSlot timerSlots[timerSlotCount];
TimerSlot *programmedSlot = nullptr;
int timerActive = 0;
int childStatusSemaphoreX = -1;

namespace {

void stopPlatformTimer() {
  if (!timerActive) return;
  timerActive = 0;
  pdTerminateTimer();
}

TimerSlot *earliestArmedSlot() {
  TimerSlot *earliest = nullptr;
  for (TimerSlot &slot : timerSlots)
    if (slot.deadline && (!earliest || slot.deadline < earliest->deadline)) earliest = &slot;
  return earliest;
}

void rearmPlatformTimer() {
  TimerSlot *next = earliestArmedSlot();
  if (!next) {
    programmedSlot = nullptr;
    stopPlatformTimer();
    return;
  }
  if (next == programmedSlot) return;
  stopPlatformTimer();
  clearRequest(reqTimer);
  programmedSlot = next;
  timerActive = 1;
  uint64_t deadline = next->deadline;
  uint32_t latest[2] = {0, 0};
  // The platform may expire the deadline at once (timeExpired runs inside).
  if (pdSignalAtMicroseconds((uint32_t)deadline, (uint32_t)(deadline >> 32), latest)) return;
  if (pdSignalAtMicroseconds(latest[0], latest[1], nullptr)) return;
  doReportError("Unable to set feasible timer!", esCausePlatform, reportedPath, __LINE__);
}

bool isSemaphore(Oop o) { return isHeapOop(o) && classOf(o) == sysOop(semaphoreClassX); }

Oop primMicrosecondClock(Oop) {
  uint64_t now = pdMicrosecondClock();
  Oop value = cUnsignedToOop((uint32_t)now, (uint32_t)(now >> 32));
  return value ? value : fail(pfNoMemory);
}

Oop primSignalAtMicroseconds(Oop, Oop semaphore, Oop deadline) {
  if (semaphore == nilOop()) {
    registerSysOop(nilOop(), timerSemaphoreX);
    return nilOop();
  }
  uint64_t when = 0;
  if (!isSemaphore(semaphore) || !oopToQ64(deadline, &when)) return fail(pfBadArgument);
  registerSysOop(semaphore, timerSemaphoreX);
  setTimerSlot(when, timerSemaphoreCallback);
  return semaphore;
}

Oop primChildStatusSemaphore(Oop receiver, Oop semaphore) {
  if (!isKindOf(semaphore, sysOop(semaphoreClassX))) return fail(pfBadArgument);
  if (childStatusSemaphoreX == -1) {
    int slot = allocSysOopSlot();
    if (slot < 0) return fail(pfNoMemory);
    childStatusSemaphoreX = slot;
  }
  registerSysOop(semaphore, childStatusSemaphoreX);
  return receiver;
}

}  // namespace

extern "C" {

void initTime(void) { pdInitTime(); }

int setTimerSlot(uint64_t deadline, TimerCallback callback) {
  if (programmedSlot && programmedSlot->callback == callback) programmedSlot = nullptr;
  TimerSlot *slot = nullptr;
  for (TimerSlot &s : timerSlots)
    if (s.callback == callback) {
      slot = &s;
      break;
    }
  if (!slot) {
    for (TimerSlot &s : timerSlots)
      if (!s.callback) {
        slot = &s;
        break;
      }
    if (!slot) return -1;
    slot->callback = callback;
  }
  slot->deadline = deadline;
  rearmPlatformTimer();
  return (int)(slot - timerSlots);
}

int setTimer(uint64_t delta, TimerCallback callback) {
  return setTimerSlot(delta ? pdMicrosecondClock() + delta : 0, callback);
}

void timeExpired(void) {
  if (TimerSlot *slot = programmedSlot) {
    uint64_t now = pdMicrosecondClock();
    uint64_t deadline = slot->deadline;
    slot->deadline = 0;
    if (now < deadline)
      setTimerSlot(deadline, slot->callback);  // the platform timer fired early
    else if (slot->callback)
      slot->callback();
  }
  rearmPlatformTimer();
}

int isTimerActive(void) { return timerActive; }

int isTimerSemaphoreTimerActive(void) {
  if (!timerActive) return 0;
  for (const TimerSlot &slot : timerSlots)
    if (slot.callback == timerSemaphoreCallback) return 1;
  return 0;
}

void timerSemaphoreCallback(void) {
  Oop semaphore = sysOop(timerSemaphoreX);
  if (semaphore == nilOop()) return;
  registerSysOop(nilOop(), timerSemaphoreX);
  asynchSignal(semaphore);
}

void signalChildStatusSemaphore(void) {
  pdAckChildSignal();
  if (childStatusSemaphoreX != -1) asynchSignal(sysOop(childStatusSemaphoreX));
}

void initTimePrimitives(void) {
  addCPrimitive(351, primMicrosecondClock, 0);
  addCPrimitive(352, primSignalAtMicroseconds, 2);
}

void initSignalPrimitives(void) { addCPrimitive(310, primChildStatusSemaphore, 1); }

void forgetTimers(void) {
  for (TimerSlot &slot : timerSlots) slot = {};
  programmedSlot = nullptr;
  timerActive = 0;
  pdTerminateTimer();
  clearRequest(reqTimer);
  childStatusSemaphoreX = -1;
}

}  // extern "C"

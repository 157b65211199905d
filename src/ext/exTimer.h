// The engine's timers on the platform's single one-shot timer, and the
// Semaphore that the platform signals when a child process changes state.
#pragma once
#include <cstdint>

using TimerCallback = void (*)(void);

// A slot is armed while its deadline is not 0, and taken while its callback
// is not null (a disarmed slot stays reserved for its callback).
struct TimerSlot {
  uint64_t deadline;  // microseconds since 1 January 1901
  TimerCallback callback;
};

constexpr int timerSlotCount = 2;

extern "C" {
extern TimerSlot timerSlots[timerSlotCount];
extern TimerSlot *programmedSlot;  // the slot whose deadline the platform timer holds
extern int timerActive;            // the platform timer runs
extern int childStatusSemaphoreX;  // registry slot, -1 until primitive 310 takes one

void initTime(void);
// Arm the callback's slot (taking a free one) for now plus delta
// microseconds, or at the deadline; 0 disarms. Answer the slot index, or -1
// when every slot is taken by other callbacks.
int setTimer(uint64_t delta, TimerCallback callback);
int setTimerSlot(uint64_t deadline, TimerCallback callback);
// The response to request 1.
void timeExpired(void);
int isTimerActive(void);
int isTimerSemaphoreTimerActive(void);
// The callback of the image's delay: signals the timer Semaphore once.
void timerSemaphoreCallback(void);
// The response to request 3.
void signalChildStatusSemaphore(void);
// Registers primitives 351 and 352.
void initTimePrimitives(void);
// Registers primitive 310.
void initSignalPrimitives(void);
// Disarms the platform timer and frees every slot, and forgets the
// child-status Semaphore (a new object memory starts without them).
void forgetTimers(void);
}

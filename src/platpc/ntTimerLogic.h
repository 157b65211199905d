// The delay timer's decisions in the Windows build, free of system calls so
// that the Linux tests check them: whether a deadline is armed, how long the
// delay thread and the engine's idle wait sleep.
#pragma once
#include <cstdint>

// The farthest deadline the delay thread accepts: its waits are 32-bit
// millisecond counts, and the largest one means "for ever".
constexpr uint64_t maxDelayAheadMicroseconds = 1000ull * (1ull << 32) - 2000;
constexpr uint32_t waitForever = 0xFFFFFFFFu;

enum class SignalAt { expired, tooFar, arm };

// pdSignalAtMicroseconds: due (at or before now), too far ahead (latest
// receives the farthest deadline that can be armed), or to be armed.
inline SignalAt signalAtDecision(uint64_t target, uint64_t now, uint64_t *latest) {
  if (target <= now) return SignalAt::expired;
  if (target - now > maxDelayAheadMicroseconds) {
    if (latest) *latest = now + maxDelayAheadMicroseconds;
    return SignalAt::tooFar;
  }
  return SignalAt::arm;
}

// The delay thread's wait while armed: the whole milliseconds to the
// deadline, at least 1; 1 once it has passed (it raises the timer request
// every millisecond until the engine re-arms or stops it).
inline uint32_t delayThreadWaitMs(uint64_t target, uint64_t now) {
  if (target <= now) return 1;
  uint64_t ms = (target - now) / 1000;
  return ms == 0 ? 1 : ms >= waitForever ? waitForever - 1 : (uint32_t)ms;
}

// The idle wait's time-out: waitForever without an armed deadline, 0 when it
// must not wait at all (deadline due or less than a millisecond away), else
// the milliseconds, never the value that means "for ever".
inline uint32_t idleWaitMs(bool armed, uint64_t target, uint64_t now) {
  if (!armed) return waitForever;
  if (target <= now) return 0;
  uint64_t ms = (target - now) / 1000;
  return ms >= waitForever ? waitForever - 1 : (uint32_t)ms;
}

// The nesting of platform critical sections: the poll thread pauses when the
// outermost one begins and runs again when it ends; an unmatched end leaves
// the depth at 0.
struct CriticalNesting {
  int32_t depth;
  // Answers whether the poll thread must be paused now.
  bool begin() { return ++depth == 1; }
  // Answers whether the poll thread must run again now.
  bool end() {
    if (--depth > 0) return false;
    depth = 0;
    return true;
  }
};

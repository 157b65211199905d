// How a worker whose calling process has terminated is made to end its call.
// Platform decisions only (no system calls), so that tests cover them.
//
// The worker is asked again and again (Linux: a timer signal every 10 ms)
// until its C function has returned. Each time, where it was found decides:
// - at a blocking system call that is a cancellation point: that call fails
//   with EINTR, so the function leaves by its own path (its clean-up runs);
// - inside the code of the called function's own library, once the grace
//   period has passed: the call is abandoned (the worker leaves the function
//   for its call's abort point, as after a fault). A function that computes
//   for ever is so ended within a bounded time; one that was about to
//   return has had the grace period to do so;
// - anywhere else (the C library, the engine, a lock's wait): left alone;
//   the next tick asks again. So the C library's own locks and state are
//   never abandoned half-way.
// The library of the called function is never the C library or the engine
// itself (thapiAbandonableCode answers no range for those).
#pragma once
#include <cstdint>

enum class StopAction : uint8_t { leave, failSystemCall, abandonCall };

// Ticks of about 10 ms before a call computing in its library is abandoned.
constexpr uint32_t abandonGraceTicks = 10;

constexpr StopAction stopActionFor(bool atCancellationPoint, bool inCalledLibrary, uint32_t ticks) {
  if (atCancellationPoint) return StopAction::failSystemCall;
  if (inCalledLibrary && ticks > abandonGraceTicks) return StopAction::abandonCall;
  return StopAction::leave;
}

// Whether a code address lies in [low, high) (an empty range holds nothing).
constexpr bool inCodeRange(uint32_t pc, uint32_t low, uint32_t high) { return low < high && pc >= low && pc < high; }

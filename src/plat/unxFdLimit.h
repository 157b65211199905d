// The descriptor limit of the Linux build, decided from the limits the
// system reports and free of system calls, so unit tests cover every case.
//
// The engine keeps one bit per descriptor below max_fds in its wait sets and
// refuses any descriptor at or above it. The soft limit is set to max_fds
// itself: raised where the hard limit allows more, lowered where the hard
// limit is too large to size the tables by (then a descriptor the engine
// would refuse could otherwise still be opened, by the engine's own
// primitives or by a library it calls).
#pragma once

#include <cstdint>

// Descriptors accepted when the system gives no usable hard limit.
constexpr int defaultMaxFds = 0x4000;
// Hard limits above this are not taken as they stand (tables of 2^30 bits).
constexpr uint64_t largestTakenFdLimit = 0x3FFFFFFF;

struct FdLimitPlan {
  int maxFds;      // descriptors below this are accepted
  bool setSoft;    // whether the soft limit must be changed
  uint64_t soft;   // the soft limit to set
};

// known: the system reported its limits; infinite values are passed as
// UINT64_MAX.
constexpr FdLimitPlan planFdLimit(bool known, uint64_t soft, uint64_t hard) {
  if (!known) return {defaultMaxFds, false, 0};
  int maxFds = hard > largestTakenFdLimit ? defaultMaxFds : (int)hard;
  return {maxFds, soft != (uint64_t)maxFds, (uint64_t)maxFds};
}

// max_fds once the soft limit has been set, or failed to be set: a soft
// limit the system kept below the plan bounds what can be opened anyway.
constexpr int fdLimitAfterSetting(const FdLimitPlan &plan, bool setFailed, uint64_t soft) {
  if (plan.setSoft && setFailed && soft < (uint64_t)plan.maxFds) return (int)soft;
  return plan.maxFds;
}

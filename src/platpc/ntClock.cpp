// The Windows clock's arithmetic (see ntClock.h). The clock answers the
// performance counter's time plus an offset to calendar time and a rate
// correction; every 10 s it compares itself with the system time: a small
// error adjusts the rate (damped by half the previous error), a large one
// (a changed system clock, a sleep) re-anchors it at once.
#include "platpc/ntClock.h"

#include <cmath>

uint64_t counterToMicroseconds(uint64_t count, uint64_t frequency) {
  constexpr uint64_t million = 1000000;
  if (frequency == 0) return 0;
  if (frequency >> 32) {
    // Beyond the exact range: whole seconds, then the fraction.
    return count / frequency * million + (uint64_t)((double)(count % frequency) * 1e6 / (double)frequency);
  }
  // product = high * 2^32 + low32, high below 2^53.
  uint64_t lowProduct = (count & 0xFFFFFFFFu) * million;
  uint64_t high = (count >> 32) * million + (lowProduct >> 32);
  uint32_t low32 = (uint32_t)lowProduct;
  uint64_t quotientHigh = high / frequency;
  uint64_t remainder = high % frequency;  // below 2^32
  uint64_t quotientLow = ((remainder << 32) | low32) / frequency;
  return (quotientHigh << 32) + quotientLow;
}

uint64_t fileTimeToClockMicroseconds(uint64_t fileTime) { return (fileTime - fileTimeAt1901) / 10; }

void fileTimesToSeconds(int count, const uint64_t *fileTimes, int32_t *seconds) {
  for (int i = 0; i < count; i++) {
    uint64_t t = fileTimes[i];
    seconds[i] = t == 0 ? 0 : (int32_t)(((int64_t)t - (int64_t)fileTimeAt1901) / 10000000);
  }
}

uint64_t clockResync(ClockState *clock, uint64_t systemMicroseconds, uint64_t counterMicroseconds) {
  clock->anchorCount = counterMicroseconds;
  clock->resyncPending = 0;
  clock->offset = (int64_t)(systemMicroseconds - counterMicroseconds);
  clock->drift = clock->lastError = 0.0;
  return systemMicroseconds;
}

uint64_t clockReading(ClockState *clock, uint64_t pc, uint64_t (*readSystem)(void)) {
  if (clock->resyncPending) return clockResync(clock, readSystem(), pc);
  int64_t elapsed = (int64_t)(pc - clock->anchorCount);
  int64_t correction = (int64_t)std::floor((double)elapsed * clock->drift);
  uint64_t estimate = pc + (uint64_t)clock->offset + (uint64_t)correction;
  if (elapsed >= clockCheckMicroseconds) {
    uint64_t system = readSystem();
    double error = (double)(int64_t)(system - estimate) / (double)elapsed;
    if (error >= clockResyncError || error <= -clockResyncError) return clockResync(clock, system, pc);
    clock->offset += correction;
    double drift = clock->drift + error - 0.5 * clock->lastError;
    clock->drift = drift > clockDriftLimit ? clockDriftLimit : drift < -clockDriftLimit ? -clockDriftLimit : drift;
    clock->anchorCount = pc;
    clock->lastError = error;
  }
  return estimate;
}

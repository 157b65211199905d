// The Windows clock's arithmetic, kept free of system calls so that the
// Linux tests check it: counter readings to microseconds, file times to
// the image's 1901 epoch, and the discipline that keeps the counter-based
// clock in step with the system time.
#pragma once
#include <cstdint>

// 100-ns intervals from 1601-01-01 (file times) to 1901-01-01: 109,572 days.
constexpr uint64_t fileTimeAt1901 = 94670208000000000ull;
// How long the clock runs on the counter alone before it consults the
// system time, and the relative error that re-anchors it instead of
// adjusting the rate.
constexpr int64_t clockCheckMicroseconds = 10000000;
constexpr double clockResyncError = 0.1;
constexpr double clockDriftLimit = 0.25;

struct ClockState {
  uint64_t counterFrequency;  // counts per second
  int systemTimeOnly;         // no counter: the system time alone
  int resyncPending;          // re-anchor at the next reading (power events)
  uint64_t anchorCount;       // counter microseconds at the last anchor or adjustment
  int64_t offset;             // counter time to calendar time
  double drift;               // rate correction since anchorCount
  double lastError;           // relative error measured at the previous adjustment
};

extern "C" {
// count * 1,000,000 / frequency without overflow: the 96-bit product is
// divided in two steps, exact while the frequency is below 2^32.
uint64_t counterToMicroseconds(uint64_t count, uint64_t frequency);
// A file time as microseconds since 1901 (unsigned, as the clock answers).
uint64_t fileTimeToClockMicroseconds(uint64_t fileTime);
// File times as signed seconds since 1901; a zero file time gives 0.
void fileTimesToSeconds(int count, const uint64_t *fileTimes, int32_t *seconds);

// Re-anchors the clock at a system time (microseconds since 1901) and a
// counter reading (microseconds); answers the system time.
uint64_t clockResync(ClockState *clock, uint64_t systemMicroseconds, uint64_t counterMicroseconds);
// One reading of the disciplined clock at a counter reading; readSystem
// answers the system time in microseconds since 1901 and is called only
// when 10 s or more have passed since the anchor.
uint64_t clockReading(ClockState *clock, uint64_t counterMicroseconds, uint64_t (*readSystem)(void));
}

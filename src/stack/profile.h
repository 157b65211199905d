// The profiler's sample counter.
#pragma once
#include <cstdint>

extern "C" {
// Counts one sample at a program counter (0 when the tick has none); answers
// whether it was counted. Runs in signal context or on the profiler thread:
// it only increments counters.
int incrementProfile(uint32_t pc);
}

// The profiler's sample counter.
#pragma once
#include <cstdint>

extern "C" {
// Counts one sample at a program counter (0: the profiling signal handler,
// which has none). Runs in signal context: it only increments counters.
void incrementProfile(uint32_t pc);
}

// The n-method primitives (89, 522, 526, 537, 1001-1005, 1009) and the
// counters of the sampling profiler.
#pragma once
#include <cstdint>

// The platform's profiling timer (its SIGPROF interval timer, or a sampling
// thread); tests put their own in its place.
struct ProfileTimerHooks {
  void (*start)(void);
  int (*stop)(int quiet);
};

extern "C" {
extern volatile int collectingProfileData;
// The ranges the profiler tells apart, set by the platform (pdInitProfile).
extern uint32_t profile_text_lopc, profile_text_hipc, profile_nzone_lopc, profile_nzone_hipc;
extern uint32_t *volatile engineData;
extern uint32_t *volatile nzoneData;
// The counter areas of the zone buffer: samples of discarded n-methods, and
// the samples outside both ranges.
extern uint32_t profile_compaction_area, profile_other_area;
// 64 bits wide, so that a stop can store more than one counter holds.
extern volatile uint64_t otherSamples;
extern ProfileTimerHooks profileTimerHooks;

void initNMethodPrims(void);
// Counts one sample at the program counter (from the profiling tick);
// answers whether it was counted (samples are being collected).
int incrementProfile(uint32_t pc);
// Adds samples of discarded code to the compaction area.
void recordCompacted(uint32_t count);
// Compaction moved code from `from` to `to`: its sample counters move with
// it, and the counters it overwrites go to the compaction area.
void profileMovedCode(uint32_t to, uint32_t from, uint32_t bytes);
// Compaction lowered the zone's top: the counters above it are cleared.
void profileClearCounters(uint32_t from, uint32_t to);
}

// Old-space sweeping and compaction: the old-space side of a global
// collection (headers packed, data slid and moved into earlier segments,
// references forwarded) and the compaction of data alone.
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmObject.h"

extern "C" {
extern uint64_t numOldSpaceCompactions;

// After a global collection marked every live object (perm objects too when
// perm space is absorbed): frees the dead, packs the headers, slides the
// data and forwards every reference that old space and the cached tables
// hold. Moved headers leave stubs (marked, dataPtr = new address) that the
// sweeps of the other spaces then apply.
void sweepAndCompactOldSpace(int includePerm);
// Threads every old header that has an old-space body (size codes 1-2016).
void reversePointersInOldSpace(void);
// Size tags into every free chunk (and perm space's free list with the
// flag), then the free lists emptied.
void prepareThreadedDataForCompaction(int includePerm);
// Slides each segment's threaded data down over its free chunks; no header
// moves.
void compactOldSpace(void);
// The data-only compaction with its preparation (primitive 325, and the
// scavenger when old space cannot take a tenured object).
void compact(void);
// The incremental collector's steps over the object tables. A sweep frees
// every unmarked header from incSweepCursor on and unmarks the marked ones;
// an unmark pass clears every mark. Each step covers at most 8193 headers;
// with the interruptible flag, pending asynchronous requests are served
// between steps and a pending process switch ends the call with 0. Both
// answer 1 when their last segment is done.
struct IncSweepCounts {
  uint64_t unmarked;
  uint64_t examined, objectsFreed, bytesFreed;
};
extern IncSweepCounts incSweepCounts;
void saveOtBaseAfterIncMark(void);
int incSweepOldSpace(int interruptible, uint32_t headerBudget, uint32_t byteBudget);
void prepareToUnmarkOldSpace(void);
int incUnmarkOldSpace(int interruptible, uint32_t headerBudget);
void resetIncUnmarkCounts(void);
void resetIncSweepCounts(void);
void resetFragmentationCounts(void);
// The segments' layout on a stream (printOldSpaceSegs: standard output).
void printOldSpaceSegmentsTo(FILE *stream);
void printOldSpaceSegs(void);

// Primitive 326, the memory statistics (initOldSpacePrims registers it).
void initMemoryStatisticsPrim(void);

// The forwarding rule: a reference to a marked old header becomes that
// header's dataPtr.
void forwardIfMarkedOld(Oop *word);
}

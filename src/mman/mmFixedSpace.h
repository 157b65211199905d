// Fixed space: byte bodies that never move, so that C code can hold on to
// their addresses; their headers live in new, old or perm space with size
// code 2018, and two zero bytes always follow a body.
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmBlockTable.h"
#include "mman/mmObject.h"

// The nine-word descriptor at the start of every segment's memory.
struct FixedSegment {
  FixedSegment *next;
  FixedSegment *prev;
  BlockTable table;
  uint32_t mapped;  // 1 when the memory was mapped and may be given back
};
static_assert(sizeof(FixedSegment) == 36);

struct FixedSpaceSegs {
  FixedSegment *first, *last, *current;
};

// The block of a b-byte body: size word, body, two zero bytes, padding.
constexpr uint64_t fixedBlockWords(uint64_t bytes) { return ((bytes + 5) >> 2) + 1; }

// How far fixed space grows when a block of `needed` words finds no room:
// at least 64 KB and half of fixed space's present size (at most 4 MB at a
// time, as old space grows by half the heap), never less than the block
// needs.
constexpr uint32_t fixedGrowthMinWords = 16 * 1024;
constexpr uint32_t fixedGrowthMaxStepWords = 1024 * 1024;
constexpr uint32_t fixedGrowthWordsFor(uint32_t needed, uint32_t presentWords) {
  uint32_t step = presentWords / 2;
  if (step > fixedGrowthMaxStepWords) step = fixedGrowthMaxStepWords;
  if (step < fixedGrowthMinWords) step = fixedGrowthMinWords;
  return needed > step ? needed : step;
}

extern "C" {
// The current segment's descriptor, cached: the live copy while it is current.
extern FixedSegment fixedSpace;
extern FixedSpaceSegs fixedSpaceSegs;
extern int fixedTableHasVacancies;

ObjectHeader *allocInFixedSpace(Oop cls, uint32_t bytes, uint32_t flags, Oop fill);
// Whether a body never moves: a fixed body, or perm data (moved by no
// scavenge and no ordinary collection).
int isImmovableBody(const ObjectHeader *h);
// Moves a byte object's body into fixed space, where it never moves again;
// the header (so the object's identity) stays. Answers 1 when the body is
// immovable afterwards, 0 for a pointer object or when fixed space has no
// block (nothing is changed then; the caller may grow fixed space and try
// again).
int moveBodyToFixedSpace(ObjectHeader *h);
// The words of all segments' areas, and the growth for a block of `needed`
// words (fixedGrowthWordsFor with the present size).
uint32_t fixedSpaceWords(void);
uint32_t fixedGrowthWords(uint32_t needed);
uint32_t reRegisterFixedObj(ObjectHeader *oldOwner, ObjectHeader *newOwner);
void initializeEmptyFixedSpaceSegment(FixedSegment *segment, uint32_t areaWords, uint32_t areaStart,
                                      uint32_t tableBytes);
int growFixedSpace(uint32_t words);
uint32_t shrinkFixedSpace(uint32_t words);
void compactFixedSpace(void);
int existsFixedSpaceSegmentFor(uint32_t address);
uint32_t maximalFreeSlotsInFixedSpaceSeg(FixedSegment *segment);
uint32_t occupiedFsDataSlotsIn(FixedSegment *segment, uint32_t *count);
uint32_t occupiedFsDataSlots(void);
uint32_t occupiedFtSlots(void);
uint32_t numFixedSpaceSegs(void);
void noPermSweepFt(void);
void skipPermSweepFt(void);
void sweepAndCompactFixedSpace(void);
void sweepAndCompactFtAfterScavenge(void);
void printFixedSpaceSegmentsTo(FILE *stream);
void printFixedSpaceSegs(void);
int writeFixedSpace(int fd, uint32_t *written);
void initFixedSpacePrims(void);

// Writes the cache back into the current segment, and reloads it.
void saveFixedSpace(void);
void loadFixedSpace(void);
// Whether a block of that many words can be found (the allocation's search,
// which may squeeze tables and change the current segment).
int canAllocateFixedBlock(uint32_t words);
// Makes the carved segment (record, then area) the only segment.
void initFirstFixedSegment(uint32_t record, uint32_t areaStart, uint32_t areaWords);
}

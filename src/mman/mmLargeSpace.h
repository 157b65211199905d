// Large space: the bodies of big byte objects, outside new space, so that the
// scavenger never copies them; their headers live in new, old or perm space
// with size code 2017.
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmBlockTable.h"
#include "mman/mmObject.h"

// The descriptor, seven words: the table's five entry pointers, the free
// words, and the tenure threshold in words.
struct LargeSpace {
  BlockTable table;
  uint32_t tenureThreshold;
};
static_assert(sizeof(LargeSpace) == 28);

constexpr uint32_t defaultLargeTenureWords = 5000;

extern "C" {
extern LargeSpace largeSpace;
// The largest block (with its table entry) that an allocation failed to find
// since the last compaction.
extern uint32_t largeSpaceRequestSlots;
extern int largeTableHasVacancies;

ObjectHeader *allocInLargeSpace(Oop cls, uint32_t bytes, uint32_t flags, Oop fill);
BlockTableEntry *findFreeLsBlock(uint32_t words);
uint32_t reRegisterLargeObj(ObjectHeader *oldOwner, ObjectHeader *newOwner);
void compactLargeSpaceResponse(void);
void compactLargeSpace(void);
void sweepAndCompactLtAfterScavenge(void);
void noPermSweepLt(void);
void skipPermSweepLt(void);
void sweepAndCompactLargeSpace(void);
uint32_t largeSlotsToTenure(void);
uint32_t numLargeSpaceObjects(void);
uint32_t occupiedLsDataSlots(void);
void printLargeSpaceSegmentsTo(FILE *stream);
int writeLargeSpace(int fd, uint32_t *written);
// The tenure threshold (words) for the image header's large tenure factor
// (1/10000 of the area that may fill before large objects are tenured);
// 0 gives the default.
uint32_t largeTenureThresholdFor(uint32_t factor, uint32_t areaWords);
// An empty large space over the carved area: one free block and one entry.
void initEmptyLargeSpace(uint32_t areaStart, uint32_t areaWords);
}

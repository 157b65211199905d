// Old space: a list of segments, each with bodies growing up from its start
// and an object table of headers growing down from its end; freed data on 64
// exact-size lists and a size tree.
#pragma once
#include <cstdint>
#include <cstdio>

#include "mman/mmObject.h"

// The record at the start of every segment (and the shape of perm space's).
struct OldSegment {
  OldSegment *next;
  OldSegment *prev;
  uint32_t dataStart;
  uint32_t dataTop;
  uint32_t tableLowMark;   // the next header to hand out; lowest in use at + 12
  uint32_t highestHeader;  // the table's end
  uint32_t compactCursor;
  uint32_t compactLow;
  uint32_t flags;
};
static_assert(sizeof(OldSegment) == 36);

constexpr uint32_t segMapped = 1;    // memory was mapped; may be given back when empty
constexpr uint32_t segPermGroup = 2;

constexpr int exactFreeLists = 64;

struct OldSpaceSegs {
  OldSegment *first;
  OldSegment *last;
  OldSegment *current;
  uint32_t freeHeaderList;  // vacant headers linked through dataPtr
  uint32_t freeHeaderCount;
  uint32_t freeChunks;
  uint32_t freeWords;
  uint32_t lists[exactFreeLists + 1];  // 0: the size tree; n: chunks of n words
  uint32_t occupancy[2];               // bit n-1: list n may be non-empty
};
static_assert(sizeof(OldSpaceSegs) == 74 * 4);

// A chunk in the size tree.
enum FreeTreeWord { ftSize = 0, ftChain = 1, ftSmaller = 2, ftLarger = 3, ftParent = 4 };

struct OldSpaceCounters {
  uint32_t bumpAllocs, splits, exactFits, probes;  // reset by compaction and primitive 328
  uint32_t objectsAllocated, bytesAllocated;       // reset when an incremental sweep starts
};

// Releasing segments keeps at least this many words of gap (or the reserve).
constexpr uint32_t releaseThresholdWords = 100000;
constexpr uint32_t freeListSaveBlockWords = 70;

extern "C" {
extern OldSegment oldSpace;  // copy of the current segment's record
extern OldSpaceSegs oldSpaceSegs;
extern OldSpaceCounters oldSpaceCounters;
extern uint32_t osReserveSlots;
extern uint32_t incSweepCursor;  // the incremental sweep's next header; all ones while none runs
extern uint32_t threadedDataForSnapshot;

ObjectHeader *allocInOldSpace(Oop cls, uint32_t named, uint32_t bytes, uint32_t flags, Oop fill, int reserve);
uint32_t *allocOldData(uint32_t words, int reserve);
// Puts a chunk on the free lists and counts it.
void freeOldData(uint32_t *chunk, uint32_t words);
void freeLargeOldDataNoOop(uint32_t *chunk, uint32_t words);
// Gives back a header that allocInOldSpace or recycling no longer needs.
void freeOldHeader(ObjectHeader *h);
int findContiguousSlotsInOldSpaceSlowly(uint32_t words, int reserve);
int growOldSpace(int32_t words);
uint32_t growOldObject(ObjectHeader *h, uint32_t preferred, uint32_t minimum);
uint32_t shrinkOldObject(ObjectHeader *h, uint32_t words, uint32_t minimum);
void initOldSpaceBounds(uint32_t regionStart, uint32_t dataWords, uint32_t headerCount, uint32_t regionWords,
                        uint32_t freeHeaderList, uint32_t freeHeaderCount, uint32_t list0, uint32_t freeChunks,
                        uint32_t freeWords);
uint32_t slotsLeftInOldSpace(void);
uint32_t slotsUsedInOldSpace(void);
uint32_t otEntriesUsedInOldSpace(void);
uint32_t numOldSpaceSegs(void);
int sufficientFreeContiguousSpace(uint32_t words);
uint32_t slotsFreeInOldSpaceMinusReserve(void);
int prepareThreadedFreeListForSnapshot(void);
// Restores the free-list heads from the save block and relocates every
// link; answers 0 when the lists hold more than maxChunks chunks (a
// damaged, circular list).
int updateThreadedDataPointers(uint32_t (*relocate)(uint32_t), uint32_t maxChunks);
uint32_t flattenThreadedDataForPermLoad(void);
void resetThreadedData(void);
void assimilateOldFreeList(uint32_t *head, uint32_t *chunks, uint32_t *words);
void absorbPermFreeList(void);
void absorbPermSpace(void);
void restorePermSpace(void);
uint32_t releaseOldSpaceSegments(uint32_t bytes);
void saveOldSpace(void);  // writes the current record back from oldSpace
void loadOldSpace(void);  // reloads oldSpace from the current record
int32_t segmentGapWords(const OldSegment *s);

OldSegment *addressInOldSegment(uint32_t a);
OldSegment *addressInOldSegmentData(uint32_t a);
OldSegment *addressInOldOt(uint32_t a);
OldSegment *addressInOldNewOt(uint32_t a);
OldSegment *addressInAnySegment(uint32_t a);
OldSegment *addressInAnySegmentData(uint32_t a);
OldSegment *addressInAnyOt(uint32_t a);
OldSegment *addressInAnyNewOt(uint32_t a);
OldSegment *addressInPermSegment(uint32_t a);
OldSegment *addressInPermOt(uint32_t a);

void initOldSpacePrims(void);
}

// Large space: one area carved at start-up, bodies first-fit from its start,
// the block table at its end (see mmBlockTable.h for the invariants).
//
// An allocation never compacts: when no block fits, or the split it needs
// would use the tail up, it remembers the size it wanted, raises request 7
// and answers null, and the caller falls back to new or old space. The
// request's response first moves bodies of old and perm owners out to old
// space (from the top down) until the remembered size is free, then slides
// the remaining blocks together. Bodies of new owners only move when the
// space is compacted; the scavenger's sweep merely frees the dead ones.
#include "mman/mmLargeSpace.h"
#include "mman/mmAllocStress.h"

#include <cstring>

#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRt.h"
#include "mman/mmSpaceWrite.h"
#include "prim/prFpu.h"
#include "stack/vmRequests.h"

LargeSpace largeSpace = {};
uint32_t largeSpaceRequestSlots = 0;
int largeTableHasVacancies = 1;

static BlockTable &table() { return largeSpace.table; }

void initEmptyLargeSpace(uint32_t areaStart, uint32_t areaWords) {
  btInitEmpty(&largeSpace.table, areaStart, areaWords, entryBytes);
  largeSpace.tenureThreshold = defaultLargeTenureWords;
  largeSpaceRequestSlots = 0;
  largeTableHasVacancies = 1;
}

BlockTableEntry *findFreeLsBlock(uint32_t words) { return btFindFree(&table(), words); }

// Remembers the block (with its entry) that did not fit and asks for a compaction.
static ObjectHeader *noRoom(uint64_t wanted) {
  if (wanted > largeSpaceRequestSlots) largeSpaceRequestSlots = (uint32_t)wanted;
  setRequest(reqCompactLargeSpace);
  return nullptr;
}

ObjectHeader *allocInLargeSpace(Oop cls, uint32_t bytes, uint32_t flags, Oop fill) {
  noteAllocation();
  if ((int32_t)flags < 0) return nullptr;
  BlockTable &t = table();
  uint64_t e64 = ((uint64_t)bytes + 3) / 4 + 1;
  if (!t.tail) return nullptr;  // no large space at all: nothing to compact
  // A size no block can have is not remembered: it would make the next
  // compaction give up for everyone else.
  if (e64 >= btImpossibleWords) return nullptr;
  uint32_t e = (uint32_t)e64, f = e + entryWords;
  BlockTableEntry *block = findFreeLsBlock(e);
  if (!block) return noRoom(f);
  if (block == t.tail) {
    if (block->size < f) return noRoom(f);
    btSplit(&t, block, e);
  } else if (block->size > e) {
    if (t.tail->size < entryWords) return noRoom(f);
    btSplit(&t, block, e);
  }
  ObjectHeader *h = allocHeaderInNewSpace();
  if (!h) return nullptr;  // the block stays free (split or not), as a release would leave it
  btTake(&t, block, oopOf(h));
  h->dataPtr = block->data + 4;
  h->classWord = cls;
  h->flags = withSizeCode(flags & fCallerBits, sizeCodeLarge);
  blockWords(block->data)[0] = bytes;
  fillWords(bodyOf(h), wordsForBytes(bytes), fill);
  return h;
}

uint32_t reRegisterLargeObj(ObjectHeader *oldOwner, ObjectHeader *newOwner) {
  BlockTableEntry *e = btOwnedBy(&table(), oopOf(oldOwner));
  if (!e) return 0;
  if (newOwner) {
    e->owner = oopOf(newOwner);
    return e->size;
  }
  return btRelease(&table(), e);
}

// Moves the body of an old or perm owner into old-space data; answers
// whether it could.
static bool moveBodyToOldSpace(BlockTableEntry *e) {
  ObjectHeader *h = hdr(e->owner);
  if (isPermObj(h) && !registerInOldRt(h)) return false;
  uint32_t bytes = blockWords(e->data)[0];
  uint32_t *chunk = nullptr;
  if (bytes) {
    chunk = allocOldData(bodyBlockWords(bytes), 0);
    if (!chunk) return false;
    if (bytes > maxInlineSize) *chunk++ = bytes;
    memcpy(chunk, bodyOf(h), wordsForBytes(bytes) * 4);
  }
  // An empty body needs no old data at all (allocOldData refuses 0 words).
  h->dataPtr = (uint32_t)(uintptr_t)chunk;
  h->flags = withSizeCode(h->flags, sizeCodeForBytes(bytes));
  return true;
}

void compactLargeSpaceResponse(void) {
  BlockTable &t = table();
  uint32_t wanted = largeSpaceRequestSlots;
  if (!t.tail) {
    largeSpaceRequestSlots = 0;
    return;
  }
  if (t.freeWords < wanted) {
    uint32_t dataWords = (entryAddress(t.lowest) - t.head->data) / 4;
    if (wanted >= dataWords) {
      largeSpaceRequestSlots = 0;
      return;
    }
    for (BlockTableEntry *e = t.tail; e && t.freeWords < wanted; e = e->prev) {
      if (!e->owner || isNewAddress(e->owner)) continue;
      if (moveBodyToOldSpace(e)) btRelease(&t, e);
    }
  }
  compactLargeSpace();
  largeSpaceRequestSlots = 0;
}

void compactLargeSpace(void) {
  BlockTable &t = table();
  if (!t.tail) return;
  if (!t.hint) t.hint = t.tail;
  btSlide(&t, t.hint, &largeTableHasVacancies);
  btSqueeze(&t, &largeTableHasVacancies);
}

void sweepAndCompactLtAfterScavenge(void) {
  if (!table().tail) return;
  btSweepAfterScavenge(&table(), &largeTableHasVacancies);
  btSqueeze(&table(), &largeTableHasVacancies);
}

void noPermSweepLt(void) {
  if (table().tail) btFreeUnmarked(&table(), false);
}

void skipPermSweepLt(void) {
  if (table().tail) btFreeUnmarked(&table(), true);
}

void sweepAndCompactLargeSpace(void) {
  if (!table().tail) return;
  btForwardMarkedOld(&table());
  compactLargeSpace();
}

uint32_t largeTenureThresholdFor(uint32_t factor, uint32_t areaWords) {
  if (!factor) return defaultLargeTenureWords;
  // A factor above 10000 would make the threshold negative; no words then.
  CDefaultPrecision extended;  // long double arithmetic: the x87 unit's 64 bits
  long double words = (long double)areaWords * (1.0L - (long double)factor / 10000.0L);
  return words > 0 ? (uint32_t)words : 0;
}

uint32_t largeSlotsToTenure(void) {
  uint32_t free = table().freeWords;
  return free < largeSpace.tenureThreshold ? largeSpace.tenureThreshold - free : 0;
}

uint32_t numLargeSpaceObjects(void) { return btStats(&table()).owned; }

uint32_t occupiedLsDataSlots(void) { return btStats(&table()).ownedWords; }

void printLargeSpaceSegmentsTo(FILE *stream) {
  const BlockTable &t = table();
  BlockStats s = btStats(&t);
  uint32_t start = t.head ? t.head->data : 0;
  uint32_t bytes = t.head ? entryAddress(t.lowest) - start : 0;
  fprintf(stream,
          "seg 0x%lx @ 0x%lx, bytes: %ld, slots: %ld\n\tslots used: %ld, free: %ld\n"
          "\ttable entries: %ld used: %ld (n:%ld o:%ld), free: %ld\n",
          (unsigned long)(uintptr_t)&largeSpace, (unsigned long)start, (long)bytes, (long)(bytes / 4),
          (long)s.ownedWords, (long)s.freeWords, (long)s.entries, (long)s.owned, (long)s.newOwners,
          (long)s.oldOwners, (long)s.unowned);
}

int writeLargeSpace(int fd, uint32_t *written) {
  const BlockTable &t = table();
  *written = 0;
  if (!t.tail) return 0;
  if (int r = writeSpacePiece(fd, t.head->data, t.tail->data - t.head->data, written)) return r;
  return writeSpacePiece(fd, entryAddress(t.lowest), entryAddress(t.highest) + entryBytes - entryAddress(t.lowest),
                         written);
}

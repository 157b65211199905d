// Fixed space: a list of segments in ascending address order, each an area
// of blocks with its block table (mmBlockTable.h), headed by a nine-word
// descriptor. Blocks are never slid, only merged, so a body's address holds
// for its whole life; that is what C code relies on.
//
// `fixedSpace` caches the current segment's descriptor and is the live copy
// while that segment is current: every walk of the list first writes it back
// (saveFixedSpace), every change of the current segment reloads it. Code
// that works on one segment goes through liveDescriptor(), which answers the
// cache for the current segment.
//
// The first segment is carved at start-up and never released; later ones are
// mapped at or above oldPermSpaceBoundary, so that their bodies are never
// taken for old-space data by the range tests (bodies are still recognised by
// their size code, never by address). Growth on demand comes in steps of at
// least 64 KB (fixedGrowthWordsFor), so that a program that pins many small
// bodies adds few segments; a global collection gives every mapped segment
// that it has emptied back to the system, as the memory policy does with
// old space.
#include "mman/mmFixedSpace.h"
#include "mman/mmAllocStress.h"

#include <cstring>

#include "mman/mmBecome.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"


#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "ext/exStart.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmSegList.h"
#include "mman/mmSpaceWrite.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

FixedSegment fixedSpace = {};
FixedSpaceSegs fixedSpaceSegs = {};
int fixedTableHasVacancies = 1;

// A grown segment's area holds at least its table entry and a block of one word.
static constexpr uint32_t minGrownAreaWords = entryWords + 1;
static constexpr uint32_t growthTries = 4;

static uint32_t addressOf(const void *p) { return (uint32_t)(uintptr_t)p; }

static FixedSegment *liveDescriptor(FixedSegment *s) { return s == fixedSpaceSegs.current ? &fixedSpace : s; }

void saveFixedSpace(void) {
  if (fixedSpaceSegs.current) *fixedSpaceSegs.current = fixedSpace;
}

void loadFixedSpace(void) {
  if (fixedSpaceSegs.current) fixedSpace = *fixedSpaceSegs.current;
}

static void makeCurrent(FixedSegment *s) {
  saveFixedSpace();
  fixedSpaceSegs.current = s;
  loadFixedSpace();
}

void initializeEmptyFixedSpaceSegment(FixedSegment *segment, uint32_t areaWords, uint32_t areaStart,
                                      uint32_t tableBytes) {
  btInitEmpty(&segment->table, areaStart, areaWords, tableBytes);
}

void initFirstFixedSegment(uint32_t record, uint32_t areaStart, uint32_t areaWords) {
  FixedSegment *s = (FixedSegment *)(uintptr_t)record;
  *s = {};
  initializeEmptyFixedSpaceSegment(s, areaWords, areaStart, entryBytes);
  fixedSpaceSegs = {s, s, s};
  fixedTableHasVacancies = 1;
  loadFixedSpace();
}

void compactFixedSpace(void) {
  if (!fixedTableHasVacancies) return;
  saveFixedSpace();
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next) {
    int vacancies = 1;
    btSqueeze(&s->table, &vacancies);
  }
  loadFixedSpace();
  fixedTableHasVacancies = 0;
}

// ---- Finding and allocating blocks.

// A block of w words in one segment that can be used without using up the
// tail (which must keep at least one word beyond a new table entry).
static BlockTableEntry *findInSegment(BlockTable *t, uint32_t w) {
  if (!t->tail || t->freeWords < w) return nullptr;
  BlockTableEntry *e = btFindFree(t, w);
  if (!e) return nullptr;
  if (e == t->tail) return e->size > w + entryWords ? e : nullptr;
  if (e->size == w || t->tail->size > entryWords) return e;
  for (BlockTableEntry *x = t->hint; x; x = x->next)
    if (!x->owner && x != t->tail && x->size == w) return x;
  return nullptr;
}

// Tries the current segment, then every other one in list order; the segment
// that has room is left current (its descriptor is then fixedSpace).
static BlockTableEntry *findFixedBlock(uint32_t w) {
  if (fixedTableHasVacancies) compactFixedSpace();
  FixedSegment *original = fixedSpaceSegs.current;
  if (!original) return nullptr;
  if (BlockTableEntry *e = findInSegment(&fixedSpace.table, w)) return e;
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next) {
    if (s == original) continue;
    makeCurrent(s);
    if (BlockTableEntry *e = findInSegment(&fixedSpace.table, w)) return e;
  }
  makeCurrent(original);
  return nullptr;
}

int canAllocateFixedBlock(uint32_t words) { return findFixedBlock(words) != nullptr; }

// A free block for a body of that many bytes, split to size (in the segment
// then current), or null.
static BlockTableEntry *blockForBody(uint32_t bytes) {
  uint64_t w64 = fixedBlockWords(bytes);
  if (w64 >= btImpossibleWords) return nullptr;
  uint32_t w = (uint32_t)w64;
  BlockTableEntry *block = findFixedBlock(w);
  if (block && block->size > w) btSplit(&fixedSpace.table, block, w);
  return block;
}

// The block's owner takes it: size word, the body's address, the two zero
// bytes after the body.
static void ownBlock(BlockTableEntry *block, ObjectHeader *h, uint32_t bytes) {
  btTake(&fixedSpace.table, block, oopOf(h));
  h->dataPtr = block->data + 4;
  blockWords(block->data)[0] = bytes;
  bytesOf(h)[bytes] = 0;
  bytesOf(h)[bytes + 1] = 0;
}

ObjectHeader *allocInFixedSpace(Oop cls, uint32_t bytes, uint32_t flags, Oop fill) {
  noteAllocation();
  if ((int32_t)flags < 0) return nullptr;
  BlockTableEntry *block = blockForBody(bytes);
  if (!block) return nullptr;
  ObjectHeader *h = allocHeaderInNewSpace();
  if (!h) return nullptr;  // the block stays free
  h->classWord = cls;
  h->flags = withSizeCode(flags & fCallerBits, sizeCodeFixed);
  ownBlock(block, h, bytes);
  fillWords(bodyOf(h), wordsForBytes(bytes), fill);
  return h;
}

int isImmovableBody(const ObjectHeader *h) {
  uint32_t code = sizeCode(h);
  if (code == sizeCodeFixed) return 1;
  // Perm data is never moved by scavenges or ordinary collections.
  return code <= sizeCodeExtended && h->dataPtr && isPermAddress(h->dataPtr) && !isNewObj(h);
}

int moveBodyToFixedSpace(ObjectHeader *h) {
  if (hasPointers(h)) return 0;
  if (isImmovableBody(h)) return 1;
  noteAllocation();
  uint32_t bytes = byteSize(h), code = sizeCode(h);
  BlockTableEntry *block = blockForBody(bytes);
  if (!block) return 0;
  uint8_t *to = (uint8_t *)(uintptr_t)(block->data + 4);
  memcpy(to, bytesOf(h), bytes);
  // The old body is given back where it lived: a new inline body is marked
  // abandoned for the walk of new space, a large block is freed, old data
  // goes to the free lists.
  if (code == sizeCodeLarge) {
    reRegisterLargeObj(h, nullptr);
  } else if (isNewObj(h)) {
    abandonInlineBody(h);
  } else if (h->dataPtr) {
    uint32_t *body = bodyOf(h);
    recycleNonNewData(h, body - (code == sizeCodeExtended ? 1 : 0), bodyBlockWords(bytes));
  }
  h->flags = withSizeCode(h->flags, sizeCodeFixed);
  ownBlock(block, h, bytes);
  return 1;
}

// ---- Segments by address.

static bool segmentHolds(const FixedSegment *s, uint32_t address) {
  const BlockTable &t = s->table;
  return t.tail && address >= t.head->data && address < entryAddress(t.lowest);
}

// The segment whose blocks cover the address (the current one is tried first).
static FixedSegment *segmentFor(uint32_t address) {
  if (!fixedSpaceSegs.current) return nullptr;
  if (segmentHolds(&fixedSpace, address)) return fixedSpaceSegs.current;
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next)
    if (s != fixedSpaceSegs.current && segmentHolds(s, address)) return s;
  return nullptr;
}

int existsFixedSpaceSegmentFor(uint32_t address) { return segmentFor(address) != nullptr; }

// The block that the owner owns, in the segment that holds the body or,
// should the body pointer be a forwarding word, in whichever segment has it.
static BlockTableEntry *ownedBlock(ObjectHeader *owner, uint32_t body, BlockTable **table) {
  if (FixedSegment *s = segmentFor(body - 4)) {
    *table = &liveDescriptor(s)->table;
    if (BlockTableEntry *e = btOwnedBy(*table, oopOf(owner))) return e;
  }
  saveFixedSpace();
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next) {
    *table = &liveDescriptor(s)->table;
    if (BlockTableEntry *e = btOwnedBy(*table, oopOf(owner))) return e;
  }
  return nullptr;
}

uint32_t reRegisterFixedObj(ObjectHeader *oldOwner, ObjectHeader *newOwner) {
  BlockTable *t = nullptr;
  BlockTableEntry *e = ownedBlock(oldOwner, (newOwner ? newOwner : oldOwner)->dataPtr, &t);
  if (!e) return 0;
  if (newOwner) {
    e->owner = oopOf(newOwner);
    return e->size;
  }
  return btRelease(t, e);
}

// ---- Growing and shrinking.

static void insertSegment(FixedSegment *s) { insertSegmentInOrder(fixedSpaceSegs, s); }

// The words of a segment's area, from its first block to its table's end.
static uint32_t segmentAreaWords(const FixedSegment *s) {
  const BlockTable &t = s->table;
  return t.head ? (entryAddress(t.highest) + entryBytes - t.head->data) / 4 : 0;
}

uint32_t fixedSpaceWords(void) {
  saveFixedSpace();
  uint64_t words = 0;
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next) words += segmentAreaWords(s);
  return words > 0xffffffffu ? 0xffffffffu : (uint32_t)words;
}

uint32_t fixedGrowthWords(uint32_t needed) { return fixedGrowthWordsFor(needed, fixedSpaceWords()); }

int growFixedSpace(uint32_t words) {
  if (!words) return 1;
  if (words < minGrownAreaWords) words = minGrownAreaWords;
  uint64_t bytes64 = (uint64_t)words * 4 + sizeof(FixedSegment);
  if (bytes64 > 0xffff0000u) return 0;  // no such block in a 32-bit address space
  uint32_t bytes = (uint32_t)bytes64;
  saveFixedSpace();
  void *block = nullptr;
  int mapped = 0;
  uint32_t got = 0;
  // Memory below the boundary would be taken for perm or new space; such
  // blocks are given back when mapped (heap memory stays with the process).
  for (uint32_t tries = 0; tries < growthTries && !block; tries++) {
    block = moreMemory(bytes, 1, (void *)(uintptr_t)oldPermSpaceBoundary, 4, pdProtRead | pdProtWrite, &mapped, &got);
    if (!block) return 0;
    if (addressOf(block) < oldPermSpaceBoundary) {
      if (mapped) lessMemory(block, got, mapped);
      block = nullptr;
    }
  }
  if (!block) return 0;
  if (got < bytes) got = bytes;
  FixedSegment *s = (FixedSegment *)block;
  *s = {};
  uint32_t areaStart = addressOf(block) + sizeof(FixedSegment);
  initializeEmptyFixedSpaceSegment(s, (got - sizeof(FixedSegment)) / 4, areaStart, entryBytes);
  s->mapped = mapped ? 1 : 0;
  insertSegment(s);
  fixedSpaceSegs.current = s;
  loadFixedSpace();
  return 1;
}

static uint32_t segmentBytes(const FixedSegment *s) {
  return entryAddress(s->table.highest) + entryBytes - addressOf(s);
}

uint32_t shrinkFixedSpace(uint32_t words) {
  if (!fixedSpaceSegs.first) return 0;
  makeCurrent(fixedSpaceSegs.first);
  saveFixedSpace();
  uint64_t released = 0;
  for (FixedSegment *s = fixedSpaceSegs.first->next; s && released < words;) {
    FixedSegment *next = s->next;
    const BlockTable &t = s->table;
    if (s->mapped && t.highest && t.highest == t.lowest && !t.head->owner) {
      s->prev->next = next;
      if (next)
        next->prev = s->prev;
      else
        fixedSpaceSegs.last = s->prev;
      uint32_t bytes = segmentBytes(s);
      released += bytes / 4;
      lessMemory(s, bytes, 1);
    }
    s = next;
  }
  loadFixedSpace();
  return (uint32_t)released;
}

// ---- Statistics.

uint32_t maximalFreeSlotsInFixedSpaceSeg(FixedSegment *segment) {
  uint32_t most = 0;
  for (BlockTableEntry *e = liveDescriptor(segment)->table.hint; e; e = e->next)
    if (!e->owner && e->size > most) most = e->size;
  return most;
}

uint32_t occupiedFsDataSlotsIn(FixedSegment *segment, uint32_t *count) {
  BlockStats s = btStats(&liveDescriptor(segment)->table);
  if (count) *count = s.owned;
  return s.ownedWords;
}

uint32_t occupiedFsDataSlots(void) {
  saveFixedSpace();
  uint32_t words = 0;
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next) words += btStats(&s->table).ownedWords;
  return words;
}

uint32_t occupiedFtSlots(void) {
  saveFixedSpace();
  uint32_t words = 0;
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next) words += btStats(&s->table).entries * entryWords;
  return words;
}

uint32_t numFixedSpaceSegs(void) {
  uint32_t n = 0;
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next) n++;
  return n;
}

// ---- Sweeps.

void sweepAndCompactFtAfterScavenge(void) {
  saveFixedSpace();
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next)
    if (s->table.tail) btSweepAfterScavenge(&s->table, &fixedTableHasVacancies);
  loadFixedSpace();
  compactFixedSpace();
}

static void freeUnmarked(bool keepPerm) {
  saveFixedSpace();
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next)
    if (s->table.tail) btFreeUnmarked(&s->table, keepPerm);
  loadFixedSpace();
}

void noPermSweepFt(void) { freeUnmarked(false); }

void skipPermSweepFt(void) { freeUnmarked(true); }

void sweepAndCompactFixedSpace(void) {
  saveFixedSpace();
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next) {
    if (!s->table.tail) continue;
    btForwardMarkedOld(&s->table);
    btMergeFree(&s->table, &fixedTableHasVacancies);
  }
  loadFixedSpace();
  compactFixedSpace();
  shrinkFixedSpace(0xffffffffu);
}

// ---- Printing and writing.

void printFixedSpaceSegmentsTo(FILE *stream) {
  fprintf(stream, "current 0x%lx first 0x%lx last 0x%lx\n", (unsigned long)addressOf(fixedSpaceSegs.current),
          (unsigned long)addressOf(fixedSpaceSegs.first), (unsigned long)addressOf(fixedSpaceSegs.last));
  for (FixedSegment *x = fixedSpaceSegs.first; x; x = x->next) {
    const FixedSegment *s = liveDescriptor(x);
    const BlockTable &t = s->table;
    BlockStats st = btStats(&t);
    uint32_t start = t.head ? t.head->data : 0;
    uint32_t bytes = t.head ? entryAddress(t.lowest) - start : 0;
    fprintf(stream,
            "seg 0x%lx @ 0x%lx prev 0x%lx next 0x%lx, bytes: %ld, slots: %ld\n\tslots used: %ld, free: %ld\n"
            "\ttable entries: %ld used: %ld (n:%ld o:%ld), free: %ld\n",
            (unsigned long)addressOf(x), (unsigned long)start, (unsigned long)addressOf(s->prev),
            (unsigned long)addressOf(s->next), (long)bytes, (long)(bytes / 4), (long)st.ownedWords,
            (long)st.freeWords, (long)st.entries, (long)st.owned, (long)st.newOwners, (long)st.oldOwners,
            (long)st.unowned);
  }
}

void printFixedSpaceSegs(void) { printFixedSpaceSegmentsTo(pdDebugLog(1)); }

// The owned blocks of one segment, runs of adjacent blocks in one write each.
static int writeOwnedBlocks(int fd, const BlockTable &t, uint32_t *written) {
  for (const BlockTableEntry *e = t.head; e;) {
    if (!e->owner) {
      e = e->next;
      continue;
    }
    uint32_t start = e->data, end = e->data;
    for (; e && e->owner; e = e->next) end = e->data + e->size * 4;
    if (int r = writeSpacePiece(fd, start, end - start, written)) return r;
  }
  return 0;
}

int writeFixedSpace(int fd, uint32_t *written) {
  *written = 0;
  saveFixedSpace();
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next)
    if (s->table.tail)
      if (int r = writeOwnedBlocks(fd, s->table, written)) return r;
  for (FixedSegment *s = fixedSpaceSegs.first; s; s = s->next) {
    BlockTable &t = s->table;
    if (!t.tail) continue;
    // The tail entry carries the entry count and the link to the next
    // segment's table for the file only.
    BlockTableEntry *tail = t.tail;
    uint32_t size = tail->size;
    tail->owner = smallIntegerOop((int32_t)(t.highest - t.lowest) + 1);
    FixedSegment *n = s->next;
    while (n && !n->table.tail) n = n->next;
    if (n) {
      tail->next = n->table.lowest;
      tail->size = (n->table.head->data - tail->data) / 4;
    }
    int r = writeSpacePiece(fd, entryAddress(t.lowest), entryAddress(t.highest) + entryBytes - entryAddress(t.lowest),
                            written);
    tail->owner = 0;
    tail->next = nullptr;
    tail->size = size;
    if (r) return r;
  }
  return 0;
}

// ---- Primitives.

// canAllocateFixedObject: whether a body of n bytes would find a block.
static Oop primCanAllocateFixedObject(Oop, Oop bytesOop) {
  uint32_t bytes;
  if (!oopToQ31(bytesOop, &bytes)) return failPrimitive(PrimitiveErrorCodes(pfBadArgument));
  return booleanOop(canAllocateFixedBlock((uint32_t)fixedBlockWords(bytes)));
}

void initFixedSpacePrims(void) { addCPrimitive(1047, primCanAllocateFixedObject, 1); }

// Old space: segments, their object tables and the free lists.
//
// Each segment holds bodies growing up from its record and headers growing
// down from its end; the words between the data top and the table low mark
// are its gap. `oldSpace` is a working copy of the current segment's record:
// allocation touches only the copy, and anything that walks or relinks the
// segments writes it back first (saveOldSpace) and reloads it after
// (loadOldSpace).
//
// Freed data goes to 64 exact-size lists (linked through word 0, with an
// occupancy map whose set bits may be stale) or, above 64 words, to a binary
// tree ordered by size whose nodes chain chunks of equal size. Outside a
// collection free data carries no other marks: old space is only ever walked
// through its object tables. Free chunks are not coalesced; compaction does
// that.
//
// Ordinary allocations (reserve flag 0) leave osReserveSlots words of gap
// untouched so that a scavenge can always tenure.
#include "mman/mmOldSpace.h"


#include <utility>
#include <vector>

#include "ext/exError.h"
#include "ext/exStart.h"
#include "plat/platform.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmKernel.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmMemPolicy.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmSegList.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "stack/vmRequests.h"

static const char reportedPath[] = "src/mman/mmOldSpace";

OldSegment oldSpace = {};
OldSpaceSegs oldSpaceSegs = {};
OldSpaceCounters oldSpaceCounters = {};
uint32_t osReserveSlots = 0;
uint32_t incSweepCursor = 0xffffffff;
uint32_t threadedDataForSnapshot = 0;

static inline uint32_t *wordsAt(uint32_t address) { return (uint32_t *)(uintptr_t)address; }
static inline uint32_t addressOf(const void *p) { return (uint32_t)(uintptr_t)p; }
static constexpr uint32_t treeTag(uint32_t words) { return words * 4 + 3; }
static constexpr uint32_t treeWords(uint32_t tag) { return tag >> 2; }

void saveOldSpace(void) {
  if (oldSpaceSegs.current) *oldSpaceSegs.current = oldSpace;
}

void loadOldSpace(void) {
  if (oldSpaceSegs.current) oldSpace = *oldSpaceSegs.current;
}

int32_t segmentGapWords(const OldSegment *s) {
  return ((int32_t)(s->tableLowMark + headerBytes) - (int32_t)s->dataTop) / 4;
}

static bool segmentIsEmpty(const OldSegment *s) {
  return s->dataTop == s->dataStart && s->tableLowMark == s->highestHeader;
}

// ---- The exact lists and their occupancy map.

static bool occupied(uint32_t n) { return (oldSpaceSegs.occupancy[(n - 1) >> 5] >> ((n - 1) & 31)) & 1; }
static void setOccupied(uint32_t n) { oldSpaceSegs.occupancy[(n - 1) >> 5] |= 1u << ((n - 1) & 31); }
static void clearOccupied(uint32_t n) { oldSpaceSegs.occupancy[(n - 1) >> 5] &= ~(1u << ((n - 1) & 31)); }
// Whether some occupancy bit at or above bit is set.
static bool anyOccupiedFrom(uint32_t bit) {
  if (bit < 32) return (oldSpaceSegs.occupancy[0] >> bit) != 0 || oldSpaceSegs.occupancy[1] != 0;
  return (oldSpaceSegs.occupancy[1] >> (bit - 32)) != 0;
}

static void pushExact(uint32_t *chunk, uint32_t words) {
  chunk[0] = oldSpaceSegs.lists[words];
  oldSpaceSegs.lists[words] = addressOf(chunk);
  setOccupied(words);
}

// One probe of exact list k: its first chunk, or null (clearing a stale bit).
static uint32_t *probeExact(uint32_t k) {
  if (!occupied(k)) return nullptr;
  oldSpaceCounters.probes++;
  uint32_t head = oldSpaceSegs.lists[k];
  if (!head) {
    clearOccupied(k);
    return nullptr;
  }
  oldSpaceSegs.lists[k] = wordsAt(head)[0];
  return wordsAt(head);
}

// ---- The size tree.

static uint32_t *linkToNode(uint32_t *node) {
  uint32_t parent = node[ftParent];
  if (!parent) return &oldSpaceSegs.lists[0];
  uint32_t *p = wordsAt(parent);
  return p[ftSmaller] == addressOf(node) ? &p[ftSmaller] : &p[ftLarger];
}

static void replaceNode(uint32_t *node, uint32_t replacement) {
  *linkToNode(node) = replacement;
  if (replacement) wordsAt(replacement)[ftParent] = node[ftParent];
}

static void removeTreeNode(uint32_t *node) {
  uint32_t smaller = node[ftSmaller], larger = node[ftLarger];
  if (!smaller || !larger) {
    replaceNode(node, smaller ? smaller : larger);
    return;
  }
  uint32_t *least = wordsAt(larger);
  while (least[ftSmaller]) least = wordsAt(least[ftSmaller]);
  if (least != wordsAt(larger)) {
    replaceNode(least, least[ftLarger]);
    least[ftLarger] = larger;
    wordsAt(larger)[ftParent] = addressOf(least);
  }
  least[ftSmaller] = smaller;
  wordsAt(smaller)[ftParent] = addressOf(least);
  replaceNode(node, addressOf(least));
}

// Takes a chunk of the node's size: the first of its chain, or the node.
static uint32_t *takeFromNode(uint32_t *node) {
  if (uint32_t chained = node[ftChain]) {
    node[ftChain] = wordsAt(chained)[ftChain];
    return wordsAt(chained);
  }
  removeTreeNode(node);
  return node;
}

void freeLargeOldDataNoOop(uint32_t *chunk, uint32_t words) {
  uint32_t tag = treeTag(words);
  chunk[ftSize] = tag;
  chunk[ftChain] = chunk[ftSmaller] = chunk[ftLarger] = chunk[ftParent] = 0;
  uint32_t *link = &oldSpaceSegs.lists[0];
  uint32_t parent = 0;
  while (*link) {
    uint32_t *node = wordsAt(*link);
    if (node[ftSize] == tag) {
      chunk[ftChain] = node[ftChain];
      node[ftChain] = addressOf(chunk);
      return;
    }
    parent = *link;
    link = tag < node[ftSize] ? &node[ftSmaller] : &node[ftLarger];
  }
  *link = addressOf(chunk);
  chunk[ftParent] = parent;
}

// A free chunk back where it belongs, without counting it.
static void putChunk(uint32_t *chunk, uint32_t words) {
  if (words <= exactFreeLists)
    pushExact(chunk, words);
  else
    freeLargeOldDataNoOop(chunk, words);
}

void freeOldData(uint32_t *chunk, uint32_t words) {
  if (!words) return;
  putChunk(chunk, words);
  oldSpaceSegs.freeChunks++;
  oldSpaceSegs.freeWords += words;
}

// The exact node, else the last node visited when it is larger; null otherwise.
static uint32_t *takeFromTree(uint32_t words, uint32_t *taken) {
  uint32_t tag = treeTag(words);
  uint32_t *node = wordsAt(oldSpaceSegs.lists[0]), *last = nullptr;
  while (node) {
    last = node;
    if (node[ftSize] == tag) break;
    node = wordsAt(tag < node[ftSize] ? node[ftSmaller] : node[ftLarger]);
  }
  if (!last || last[ftSize] < tag) return nullptr;
  *taken = treeWords(last[ftSize]);
  return takeFromNode(last);
}

// ---- Allocation of data.

static uint32_t *takeFromFreeLists(uint32_t n, uint32_t *taken) {
  if (n <= exactFreeLists) {
    for (uint32_t k = n; k <= exactFreeLists && anyOccupiedFrom(k - 1); k += n)
      if (uint32_t *chunk = probeExact(k)) {
        *taken = k;
        return chunk;
      }
    for (uint32_t k = n + 1; k <= exactFreeLists && anyOccupiedFrom(k - 1); k++)
      if (uint32_t *chunk = probeExact(k)) {
        *taken = k;
        return chunk;
      }
  }
  return takeFromTree(n, taken);
}

static void checkLowSpace() {
  if (scavengeInProgress || !lowSpaceLimit) return;
  uint32_t gap = (uint32_t)segmentGapWords(&oldSpace);
  uint64_t limitWords = lowSpaceLimit / 4;
  if (gap >= osReserveSlots && (uint64_t)gap + oldSpaceSegs.freeWords >= osReserveSlots + limitWords) return;
  if (!sufficientFreeContiguousSpace(osReserveSlots) || slotsFreeInOldSpaceMinusReserve() < limitWords)
    setRequest(reqLowSpace);
}

uint32_t *allocOldData(uint32_t n, int reserve) {
  if (n == 0) reportFatal("allocOldData slots == 0", esFatal | esCauseVMBug, reportedPath, __LINE__);
  uint32_t taken = 0;
  uint32_t *chunk = takeFromFreeLists(n, &taken);
  if (chunk) {
    if (taken > n) {
      putChunk(chunk + n, taken - n);
      oldSpaceCounters.splits++;
    } else {
      oldSpaceCounters.exactFits++;
      oldSpaceSegs.freeChunks--;
    }
    oldSpaceSegs.freeWords -= n;
  } else {
    uint64_t needed = (uint64_t)n + (reserve ? 0 : osReserveSlots);
    if ((int64_t)segmentGapWords(&oldSpace) < (int64_t)needed && !findContiguousSlotsInOldSpaceSlowly(n, reserve))
      return nullptr;
    chunk = wordsAt(oldSpace.dataTop);
    oldSpace.dataTop += n * 4;
    oldSpaceCounters.bumpAllocs++;
  }
  checkLowSpace();
  oldSpaceCounters.bytesAllocated += n * 4;
  return chunk;
}

int findContiguousSlotsInOldSpaceSlowly(uint32_t n, int reserve) {
  saveOldSpace();
  int64_t needed = (int64_t)n + (reserve ? 0 : osReserveSlots);
  if (segmentGapWords(&oldSpace) >= needed) return 1;
  OldSegment *chosen = nullptr;
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) {
    if (permSpaceAbsorbed && s == oldSpaceSegs.first) continue;
    int32_t gap = segmentGapWords(s);
    if (gap > (int64_t)n && (!chosen || gap < segmentGapWords(chosen))) chosen = s;
  }
  if (!chosen) return 0;
  if (!reserve) {
    bool reserveKept = segmentGapWords(chosen) > (int64_t)n + osReserveSlots;
    for (OldSegment *s = oldSpaceSegs.first; s && !reserveKept; s = s->next)
      if (s != chosen && segmentGapWords(s) > (int64_t)osReserveSlots) reserveKept = true;
    if (!reserveKept) return 0;
  }
  oldSpaceSegs.current = chosen;
  loadOldSpace();
  return 1;
}

// ---- Headers and objects.

static ObjectHeader *allocOldHeader(int reserve) {
  if (uint32_t free = oldSpaceSegs.freeHeaderList) {
    ObjectHeader *h = hdr(free);
    oldSpaceSegs.freeHeaderList = h->dataPtr;
    oldSpaceSegs.freeHeaderCount--;
    return h;
  }
  int64_t needed = 3 + (reserve ? 0 : (int64_t)osReserveSlots);
  if (segmentGapWords(&oldSpace) < needed && !findContiguousSlotsInOldSpaceSlowly(3, reserve)) return nullptr;
  ObjectHeader *h = hdr(oldSpace.tableLowMark);
  oldSpace.tableLowMark -= headerBytes;
  return h;
}

void freeOldHeader(ObjectHeader *h) {
  if (h->flags & (fInRt | fMarked)) {
    // Something may still refer to it: it stays a valid, empty object.
    Oop byteArray = sysOop(byteArrayClassX);
    storeCheck(h, byteArray, reportedPath, __LINE__);
    h->classWord = byteArray;
    h->flags = withSizeCode(h->flags, 0);
    h->dataPtr = 0;
    return;
  }
  h->classWord = 0;
  h->flags = 0;
  h->dataPtr = oldSpaceSegs.freeHeaderList;
  oldSpaceSegs.freeHeaderList = oopOf(h);
  oldSpaceSegs.freeHeaderCount++;
}

// Frees the body of an old header wherever it lies (used when an
// allocation is undone).
static void freeOldBody(ObjectHeader *h) {
  uint32_t code = sizeCode(h);
  if (code == sizeCodeLarge) {
    reRegisterLargeObj(h, nullptr);
  } else if (code == sizeCodeFixed) {
    reRegisterFixedObj(h, nullptr);
  } else if (h->dataPtr && isOldAddress(h->dataPtr)) {
    uint32_t *block = bodyOf(h) - (code == sizeCodeExtended ? 1 : 0);
    freeOldData(block, bodyBlockWords(byteSize(h)));
  }
}

ObjectHeader *allocInOldSpace(Oop cls, uint32_t, uint32_t bytes, uint32_t flags, Oop fill, int reserve) {
  ObjectHeader *h = allocOldHeader(reserve);
  if (!h) return nullptr;
  h->classWord = cls;
  h->flags = flags & fCallerBits;
  if (oopOf(h) >= incSweepCursor) h->flags |= fMarked;
  h->dataPtr = 0;
  oldSpaceCounters.objectsAllocated++;
  uint32_t words = wordsForBytes(bytes);
  if (words) {
    bool extended = bytes > maxInlineSize;
    uint32_t *chunk = allocOldData(words + (extended ? 1 : 0), reserve);
    if (!chunk) {
      freeOldHeader(h);
      return nullptr;
    }
    if (extended) *chunk++ = bytes;
    h->dataPtr = addressOf(chunk);
    fillWords(chunk, words, fill);
  }
  h->flags = withSizeCode(h->flags, sizeCodeForBytes(bytes));
  if ((isNewOop(cls) || isNewOop(fill)) && !registerInRt(h)) {
    freeOldBody(h);
    freeOldHeader(h);
    return nullptr;
  }
  return h;
}

// ---- Growing and shrinking single objects.

// Tries to give the object a body of exactly words words; the new words are
// filled with nil or 0. Answers whether it could.
static bool moveToLargerBody(ObjectHeader *h, uint32_t oldWords, uint32_t words) {
  uint32_t bytes = words * 4;
  bool extended = bytes > maxInlineSize;
  uint32_t *chunk = allocOldData(words + (extended ? 1 : 0), 1);
  if (!chunk) return false;
  if (extended) *chunk++ = bytes;
  uint32_t *old = bodyOf(h);
  for (uint32_t i = 0; i < oldWords; i++) chunk[i] = old[i];
  fillWords(chunk + oldWords, words - oldWords, hasPointers(h) ? nilOop() : 0);
  if (old) {
    bool oldExtended = sizeCode(h) == sizeCodeExtended;
    uint32_t *block = old - (oldExtended ? 1 : 0);
    uint32_t blockWords = oldWords + (oldExtended ? 1 : 0);
    if (isOldAddress(h->dataPtr))
      freeOldData(block, blockWords);
    else
      recyclePermData(h, block, blockWords);
  }
  h->dataPtr = addressOf(chunk);
  h->flags = withSizeCode(h->flags, sizeCodeForBytes(bytes));
  return true;
}

uint32_t growOldObject(ObjectHeader *h, uint32_t preferred, uint32_t minimum) {
  uint32_t code = sizeCode(h);
  uint32_t data = h->dataPtr;
  bool movable = data == 0 ? code == 0 : code <= sizeCodeExtended && !isNewAddress(data);
  if (!movable) return 0;
  if (isPermObj(h) && !registerInOldRt(h)) return 0;
  uint32_t current = data ? wordSize(h) : 0;
  if (preferred < minimum) preferred = minimum;
  uint32_t step = preferred - minimum > 519 ? (preferred - minimum) / 10 : 25;
  for (int64_t extra = preferred; extra >= (int64_t)minimum; extra -= step)
    if (moveToLargerBody(h, current, current + (uint32_t)extra)) return (uint32_t)extra;
  if (minimum && moveToLargerBody(h, current, current + minimum)) return minimum;
  return 0;
}

uint32_t shrinkOldObject(ObjectHeader *h, uint32_t k, uint32_t minimum) {
  uint32_t code = sizeCode(h);
  if (code > sizeCodeExtended || !h->dataPtr || !isOldAddress(h->dataPtr)) return 0;
  uint32_t bytes = byteSize(h);
  uint32_t current = wordsForBytes(bytes);
  if (current < minimum) return 0;
  uint32_t removed = k < current ? k : current;
  if (!removed) return 0;
  uint32_t kept = current - removed;
  uint32_t newBytes = kept * 4 < bytes ? kept * 4 : bytes;
  uint32_t *body = bodyOf(h);
  freeOldData(body + kept, removed);
  if (code == sizeCodeExtended && newBytes > maxInlineSize) {
    body[-1] = newBytes;
    return removed;
  }
  if (code == sizeCodeExtended) freeOldData(body - 1, 1);
  h->flags = withSizeCode(h->flags, newBytes);
  if (!kept) h->dataPtr = 0;
  return removed;
}

// ---- Segments.

void initOldSpaceBounds(uint32_t r, uint32_t dataWords, uint32_t headerCount, uint32_t regionWords,
                        uint32_t freeHeaderList, uint32_t freeHeaderCount, uint32_t list0, uint32_t freeChunks,
                        uint32_t freeWords) {
  OldSegment *s = (OldSegment *)(uintptr_t)r;
  oldSpace = {};
  oldSpace.dataStart = r + sizeof(OldSegment);
  oldSpace.dataTop = oldSpace.dataStart + dataWords * 4;
  oldSpace.highestHeader = r + regionWords * 4 - 20;
  oldSpace.tableLowMark = oldSpace.highestHeader - headerCount * headerBytes;
  oldSpace.compactCursor = oldSpace.tableLowMark;
  oldSpaceSegs = {};
  oldSpaceSegs.first = oldSpaceSegs.last = oldSpaceSegs.current = s;
  oldSpaceSegs.freeHeaderList = freeHeaderList;
  oldSpaceSegs.freeHeaderCount = freeHeaderCount;
  oldSpaceSegs.lists[0] = list0;
  oldSpaceSegs.freeChunks = freeChunks;
  oldSpaceSegs.freeWords = freeWords;
  *s = oldSpace;
  osReserveSlots = slots.stack + slots.survivor + slots.eden;
  incSweepCursor = 0xffffffff;
}

static void insertSegment(OldSegment *s) { insertSegmentInOrder(oldSpaceSegs, s); }

int growOldSpace(int32_t words) {
  if (words <= 0) return 1;
  if ((uint32_t)words > (0xffffffffu - 44) / 4) return 0;
  saveOldSpace();
  uint32_t bytes = (uint32_t)words * 4 + 44;
  void *block = nullptr;
  int mapped = 0;
  uint32_t got = 0;
  // Memory below the boundary cannot be old space. A few tries, then give up
  // rather than eat the whole heap.
  for (int tries = 0; tries < 4 && !block; tries++) {
    block = moreMemory(bytes, 1, (void *)(uintptr_t)oldPermSpaceBoundary, 4, pdProtRead | pdProtWrite, &mapped, &got);
    if (!block) return 0;
    if (addressOf(block) < oldPermSpaceBoundary) {
      if (mapped) lessMemory(block, got, mapped);
      block = nullptr;
    }
  }
  if (!block) return 0;
  if (!got) got = bytes;
  OldSegment *s = (OldSegment *)block;
  *s = {};
  s->dataStart = s->dataTop = addressOf(block) + sizeof(OldSegment);
  s->highestHeader = s->tableLowMark = addressOf(block) + (got & ~3u) - 20;
  s->compactCursor = s->tableLowMark;
  s->flags = mapped ? segMapped : 0;
  insertSegment(s);
  loadOldSpace();
  return 1;
}

static uint32_t segmentBytes(const OldSegment *s) { return s->highestHeader + 20 - addressOf(s); }

uint32_t releaseOldSpaceSegments(uint32_t bytes) {
  saveOldSpace();
  int64_t threshold = osReserveSlots > releaseThresholdWords ? osReserveSlots : releaseThresholdWords;
  OldSegment *smallest = nullptr, *kept = nullptr;
  int64_t smallestGap = 0;
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) {
    int64_t gap = segmentGapWords(s);
    if (gap < threshold) continue;
    bool releasable = segmentIsEmpty(s) && (s->flags & segMapped);
    if (!releasable && (!kept || (smallest && gap < smallestGap))) kept = s;
    if (!smallest || gap < smallestGap) {
      smallest = s;
      smallestGap = gap;
    }
  }
  if (!smallest) return 0;
  if (!kept) kept = smallest;
  oldSpaceSegs.current = oldSpaceSegs.first;
  loadOldSpace();
  uint64_t wanted = ((uint64_t)bytes + 3) / 4, released = 0;
  OldSegment *s = oldSpaceSegs.first->next;
  while (s && released < wanted) {
    OldSegment *next = s->next;
    if (s != kept && segmentIsEmpty(s) && (s->flags & segMapped)) {
      s->prev->next = next;
      if (next)
        next->prev = s->prev;
      else
        oldSpaceSegs.last = s->prev;
      released += (uint32_t)segmentGapWords(s);
      lessMemory(s, segmentBytes(s), 1);
    }
    s = next;
  }
  loadOldSpace();
  return (uint32_t)(released * 4);
}

// ---- Statistics.

uint32_t slotsLeftInOldSpace(void) {
  saveOldSpace();
  uint32_t words = 0;
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) words += (uint32_t)segmentGapWords(s);
  return words;
}

uint32_t slotsUsedInOldSpace(void) {
  saveOldSpace();
  uint32_t words = 0;
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) words += (s->dataTop - s->dataStart) / 4;
  return words;
}

uint32_t otEntriesUsedInOldSpace(void) {
  saveOldSpace();
  uint32_t headers = 0;
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) headers += (s->highestHeader - s->tableLowMark) / 12;
  return headers;
}

uint32_t numOldSpaceSegs(void) {
  uint32_t n = 0;
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) n++;
  return n;
}

int sufficientFreeContiguousSpace(uint32_t words) {
  saveOldSpace();
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    if (segmentGapWords(s) >= (int64_t)words) return 1;
  return 0;
}

uint32_t slotsFreeInOldSpaceMinusReserve(void) {
  int64_t words = (int64_t)oldSpaceSegs.freeWords + slotsLeftInOldSpace() - osReserveSlots;
  return words > 0 ? (uint32_t)words : 0;
}

// ---- Address lookups.

using SegmentRange = bool (*)(const OldSegment *s, uint32_t a);

static bool inSegment(const OldSegment *s, uint32_t a) { return s->dataStart <= a && a <= s->highestHeader; }
static bool inSegmentData(const OldSegment *s, uint32_t a) { return s->dataStart <= a && a <= s->dataTop; }
static bool inOt(const OldSegment *s, uint32_t a) { return s->tableLowMark < a && a <= s->highestHeader; }
static bool inNewOt(const OldSegment *s, uint32_t a) { return s->compactCursor < a && a <= s->highestHeader; }

static OldSegment *findOld(uint32_t a, SegmentRange inRange) {
  if (oldSpaceSegs.current && inRange(&oldSpace, a)) return &oldSpace;
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    if (s != oldSpaceSegs.current && inRange(s, a)) return s;
  return nullptr;
}

static OldSegment *findAny(uint32_t a, SegmentRange inPerm, SegmentRange inRange) {
  if (inPerm(&permSpace, a)) return &permSpace;
  return findOld(a, inRange);
}

static bool inPermSegment(const OldSegment *s, uint32_t a) { return s->dataStart < a && a <= s->highestHeader; }

OldSegment *addressInOldSegment(uint32_t a) { return findOld(a, inSegment); }
OldSegment *addressInOldSegmentData(uint32_t a) { return findOld(a, inSegmentData); }
OldSegment *addressInOldOt(uint32_t a) { return findOld(a, inOt); }
OldSegment *addressInOldNewOt(uint32_t a) { return findOld(a, inNewOt); }
OldSegment *addressInAnySegment(uint32_t a) { return findAny(a, inPermSegment, inSegment); }
OldSegment *addressInAnySegmentData(uint32_t a) { return findAny(a, inSegmentData, inSegmentData); }
OldSegment *addressInAnyOt(uint32_t a) { return findAny(a, inOt, inOt); }
OldSegment *addressInAnyNewOt(uint32_t a) { return findAny(a, inNewOt, inNewOt); }
OldSegment *addressInPermSegment(uint32_t a) { return inPermSegment(&permSpace, a) ? &permSpace : nullptr; }
OldSegment *addressInPermOt(uint32_t a) { return inOt(&permSpace, a) ? &permSpace : nullptr; }

// ---- Free lists across snapshots and load policies.

int prepareThreadedFreeListForSnapshot(void) {
  uint32_t *block = nullptr;
  for (uint32_t n = oldSpaceSegs.lists[0]; n && !block; n = wordsAt(n)[ftLarger])
    if (wordsAt(n)[ftSize] > treeTag(freeListSaveBlockWords - 1)) block = wordsAt(n);
  if (!block) {
    block = allocOldData(freeListSaveBlockWords, 1);
    if (!block) return 0;
    freeLargeOldDataNoOop(block, freeListSaveBlockWords);
    oldSpaceSegs.freeWords += freeListSaveBlockWords;
    oldSpaceSegs.freeChunks++;
  }
  for (int i = 0; i <= exactFreeLists; i++) block[5 + i] = oldSpaceSegs.lists[i];
  threadedDataForSnapshot = addressOf(block);
  return 1;
}

static uint32_t relocated(uint32_t (*relocate)(uint32_t), uint32_t address) {
  return address && relocate ? relocate(address) : address;
}

// The tree is walked with a stack of its own, not by recursion, and every
// walk counts the chunks it visits: the lists come from an image file, and
// a damaged one may be circular or a chain a million nodes deep.
static bool relocateTree(uint32_t (*relocate)(uint32_t), uint32_t root, uint32_t &budget) {
  std::vector<std::pair<uint32_t, uint32_t>> pending;  // {node, parent}
  if (root) pending.push_back({root, 0});
  while (!pending.empty()) {
    auto [node, parent] = pending.back();
    pending.pop_back();
    uint32_t *w = wordsAt(node);
    w[ftParent] = parent;
    for (uint32_t c = node; c; c = wordsAt(c)[ftChain]) {
      if (budget-- == 0) return false;
      wordsAt(c)[ftChain] = relocated(relocate, wordsAt(c)[ftChain]);
    }
    w[ftSmaller] = relocated(relocate, w[ftSmaller]);
    w[ftLarger] = relocated(relocate, w[ftLarger]);
    if (w[ftSmaller]) pending.push_back({w[ftSmaller], node});
    if (w[ftLarger]) pending.push_back({w[ftLarger], node});
  }
  return true;
}

int updateThreadedDataPointers(uint32_t (*relocate)(uint32_t), uint32_t maxChunks) {
  uint32_t block = relocated(relocate, oldSpaceSegs.lists[0]);
  if (!block) return 1;
  for (int i = 0; i <= exactFreeLists; i++) oldSpaceSegs.lists[i] = relocated(relocate, wordsAt(block)[5 + i]);
  oldSpaceSegs.occupancy[0] = oldSpaceSegs.occupancy[1] = 0;
  for (uint32_t n = 1; n <= exactFreeLists; n++)
    if (oldSpaceSegs.lists[n]) setOccupied(n);
  uint32_t budget = maxChunks;
  for (int n = 1; n <= exactFreeLists; n++)
    for (uint32_t c = oldSpaceSegs.lists[n]; c; c = wordsAt(c)[0]) {
      if (budget-- == 0) return 0;
      wordsAt(c)[0] = relocated(relocate, wordsAt(c)[0]);
    }
  return relocateTree(relocate, oldSpaceSegs.lists[0], budget);
}

// Appends chunks to a threaded list through its tail link.
struct ThreadedList {
  uint32_t head = 0;
  uint32_t *tail = &head;
  void append(uint32_t *chunk, uint32_t words) {
    *tail = addressOf(chunk) | (tail != &head && (*tail & 1) ? 1 : 0);
    chunk[0] = 0;
    if (words > 1) chunk[1] = words;
    tail = &chunk[0];
    if (words == 1) chunk[0] = 1;  // the link out of a one-word chunk has bit 0 set
  }
};

static void flattenTree(ThreadedList &list, uint32_t node) {
  if (!node) return;
  uint32_t *w = wordsAt(node);
  uint32_t smaller = w[ftSmaller], larger = w[ftLarger], words = treeWords(w[ftSize]);
  uint32_t chain = w[ftChain];
  list.append(w, words);
  while (chain) {
    uint32_t next = wordsAt(chain)[ftChain];
    list.append(wordsAt(chain), words);
    chain = next;
  }
  flattenTree(list, smaller);
  flattenTree(list, larger);
}

uint32_t flattenThreadedDataForPermLoad(void) {
  ThreadedList list;
  flattenTree(list, oldSpaceSegs.lists[0]);
  for (uint32_t n = 2; n <= exactFreeLists; n++)
    for (uint32_t c = oldSpaceSegs.lists[n]; c;) {
      uint32_t next = wordsAt(c)[0];
      list.append(wordsAt(c), n);
      c = next;
    }
  for (uint32_t c = oldSpaceSegs.lists[1]; c;) {
    uint32_t next = wordsAt(c)[0];
    list.append(wordsAt(c), 1);
    c = next;
  }
  return list.head & ~1u;
}

void resetThreadedData(void) {
  for (uint32_t &head : oldSpaceSegs.lists) head = 0;
  oldSpaceSegs.occupancy[0] = oldSpaceSegs.occupancy[1] = 0;
  oldSpaceSegs.freeChunks = 0;
  oldSpaceSegs.freeWords = 0;
}

void assimilateOldFreeList(uint32_t *head, uint32_t *chunks, uint32_t *words) {
  uint32_t c = *head & ~1u;
  *chunks = *words = 0;
  while (c) {
    uint32_t link = wordsAt(c)[0];
    uint32_t size = (link & 1) ? 1 : wordsAt(c)[1];
    putChunk(wordsAt(c), size);
    ++*chunks;
    *words += size;
    c = link & ~1u;
  }
  *head = 0;
}

void absorbPermFreeList(void) {
  uint32_t chunks, words;
  assimilateOldFreeList(&permSpaceSegs.freeList, &chunks, &words);
  oldSpaceSegs.freeChunks += chunks;
  oldSpaceSegs.freeWords += words;
}

void absorbPermSpace(void) {
  if (!permSpaceExists || permSpaceAbsorbed) return;
  saveOldSpace();
  OldSegment *record = (OldSegment *)(uintptr_t)(permSpace.dataStart - sizeof(OldSegment));
  *record = permSpace;
  record->prev = nullptr;
  record->next = oldSpaceSegs.first;
  oldSpaceSegs.first->prev = record;
  oldSpaceSegs.first = record;
  oldPermSpaceBoundary = permSpace.dataStart;
  nilPermSpacePtrs(permSpace.dataStart);
  permSpaceAbsorbed = 1;
  loadOldSpace();
}

void restorePermSpace(void) {
  if (!permSpaceAbsorbed) return;
  saveOldSpace();
  OldSegment *record = oldSpaceSegs.first;
  permSpace.dataStart = record->dataStart;
  permSpace.dataTop = record->dataTop;
  permSpace.tableLowMark = record->tableLowMark;
  permSpace.highestHeader = record->highestHeader;
  oldPermSpaceBoundary = record->highestHeader + headerBytes;
  oldSpaceSegs.first = record->next;
  oldSpaceSegs.first->prev = nullptr;
  if (oldSpaceSegs.current == record) oldSpaceSegs.current = oldSpaceSegs.first;
  permSpaceAbsorbed = 0;
  loadOldSpace();
}

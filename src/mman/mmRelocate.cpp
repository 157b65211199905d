// Image relocation and byte order.
//
// Every saved region arrives at a new address; a reference is moved by the
// delta of the region that its saved value lies in, which the saved layout
// alone decides (imageLayout's three bounds): below the new-space limit it
// was a past-space header, inside the old range an old header, anything else
// a perm header. Several saved old segments were read into one: the segment
// map, turned in place into running gaps, corrects old addresses by the space
// that lay between the saved segments.
//
// Decisions where the rules could be read two ways (the reading under which
// an image loads correctly and a snapshot round-trips):
// - a body word 0 is null and stays 0 (it is no header address);
// - the rt's table (registry slot 31) holds no pointers: its entries are
//   relocated by initRt alone, up to the first zero word;
// - the registry in perm space is relocated on its own only when the perm
//   table pass did not run, so it is never moved twice;
// - vacant old headers that must stay objects get their ByteArray class
//   after the registry is installed (finishVacantHeaders), since the
//   registry may not be relocated yet while the old table is walked;
// - a saved large or fixed space without data is loaded empty, whatever its
//   saved table holds;
// - owners of large bodies get their dataPtr from the large pass itself, so
//   a perm owner is right even when the perm table pass does not run;
// - a perm free-list link moves by the delta of the region it lies in.
//
// Nothing here trusts the file: every body that a pass is about to touch
// must lie in the loaded data of its space, every table link inside its
// table, else the load ends with "Bad oop contained in image".
#include "mman/mmRelocate.h"

#include <initializer_list>

#include "ext/exError.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmImage.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmLoad.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "prim/prByteOrder.h"

static const char reportedPath[] = "src/mman/mmRelocate";

RelocationDeltas relocationDeltas = {};
OldSpaceMap oldSpaceMap = {};
int permSpaceRelocated = 0;
int permTableRelocated = 0;
uint32_t vacantHeadersKept = 0;

namespace {

const ImageHeader &saved() { return imageLayout.header; }
const RelocationDeltas &d() { return relocationDeltas; }
inline uint32_t *words(uint32_t address) { return (uint32_t *)(uintptr_t)address; }
inline int32_t wordDelta(uint32_t now, uint32_t then) { return (int32_t)(now / 4) - (int32_t)(then / 4); }
inline uint32_t moved(uint32_t address, int32_t delta) { return address + (uint32_t)delta * 4; }

// A segment-map record after its transformation.
struct MapRecord {
  uint32_t dataEnd, dataGap, tableEnd, tableGap;
};

MapRecord *mapRecords() { return (MapRecord *)(uintptr_t)oldSpaceMap.start; }
uint32_t mapCount() { return (oldSpaceMap.end - oldSpaceMap.start) / sizeof(MapRecord); }

void prepareSegmentMap() {
  MapRecord *r = mapRecords();
  uint32_t n = mapCount();
  uint32_t dataGap = 0, tableGap = 0, prevDataEnd = 0, prevTableEnd = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t dataStart = r[i].dataEnd, dataBytes = r[i].dataGap & ~3u;
    uint32_t tableStart = r[i].tableEnd, tableBytes = r[i].tableGap & ~3u;
    if (i) {
      if (dataStart < prevDataEnd || tableStart < prevTableEnd) badOopInImage(reportedPath, __LINE__);
      dataGap += dataStart / 4 - prevDataEnd / 4;
      tableGap += tableStart / 4 - prevTableEnd / 4;
    }
    if ((uint64_t)dataStart + dataBytes > 0xffffffffu || (uint64_t)tableStart + tableBytes > 0xffffffffu)
      badOopInImage(reportedPath, __LINE__);
    r[i] = {dataStart + dataBytes, dataGap, tableStart + tableBytes, tableGap};
    prevDataEnd = r[i].dataEnd;
    prevTableEnd = r[i].tableEnd;
  }
}

uint32_t dataCorrection(uint32_t a) {
  if (!oldSpaceMap.start) return 0;
  MapRecord *r = mapRecords();
  for (uint32_t i = 0, n = mapCount(); i < n; i++)
    if (r[i].dataEnd > a) return r[i].dataGap;
  badOopInImage(reportedPath, __LINE__);
}

uint32_t tableCorrection(uint32_t a) {
  if (!oldSpaceMap.start) return 0;
  MapRecord *r = mapRecords();
  for (uint32_t i = 0, n = mapCount(); i < n; i++)
    if (r[i].tableEnd > a) return r[i].tableGap;
  return 0;
}

bool inOldRange(uint32_t a) { return a >= imageLayout.oldRangeStart && a < imageLayout.oldRangeEnd; }

uint32_t oldDataRule(uint32_t a) { return moved(a, d().oldData - (int32_t)dataCorrection(a)); }

// A body address by the saved region it lies in.
uint32_t bodyRule(uint32_t a) {
  if (a < imageLayout.newSpaceLimit) return moved(a, d().past);
  if (inOldRange(a)) return oldDataRule(a);
  return moved(a, d().permData);
}

bool within(uint32_t start, uint32_t end, uint32_t low, uint32_t high) { return start >= low && end <= high && start <= end; }

bool inLoadedData(uint32_t start, uint64_t end) {
  if (end > 0xffffffffu) return false;
  const LoadedRegions &r = loadedRegions;
  return within(start, (uint32_t)end, r.pastStart, r.pastTop) || within(start, (uint32_t)end, r.oldDataStart, r.oldDataTop) ||
         within(start, (uint32_t)end, r.permDataStart, r.permDataTop);
}

// The body block of a header (with its size word) must lie in the loaded data
// of new, old or perm space.
void checkInlineBody(ObjectHeader *h) {
  uint32_t code = sizeCode(h);
  if (!h->dataPtr || code > sizeCodeExtended) return;
  if (h->dataPtr & 3) badOopInImage(reportedPath, __LINE__);
  uint32_t start = h->dataPtr - (code == sizeCodeExtended ? 4 : 0);
  if (code == sizeCodeExtended && !inLoadedData(start, start + 4ull)) badOopInImage(reportedPath, __LINE__);
  uint64_t bytes = code == sizeCodeExtended ? 4ull + ((words(h->dataPtr)[-1] + 3ull) & ~3ull) : (code + 3u) & ~3u;
  if (code == sizeCodeExtended && words(h->dataPtr)[-1] <= maxInlineSize) badOopInImage(reportedPath, __LINE__);
  if (!inLoadedData(start, start + bytes)) badOopInImage(reportedPath, __LINE__);
}

// A relocated header address must lie in a loaded object table or past space.
void checkHeaderAddress(uint32_t a) {
  const LoadedRegions &r = loadedRegions;
  if (a & 3) badOopInImage(reportedPath, __LINE__);
  if (a >= r.oldLowest && a <= r.oldHighest && (r.oldHighest - a) % headerBytes == 0) return;
  if (a >= r.permLowest && a <= r.permHighest && (r.permHighest - a) % headerBytes == 0) return;
  if (a >= r.pastStart && a + headerBytes <= r.pastTop) return;
  badOopInImage(reportedPath, __LINE__);
}

enum class Home { newSpace, oldSpace, permSpace };

void relocateDataPtr(ObjectHeader *h, Home home) {
  uint32_t code = sizeCode(h);
  uint32_t p = h->dataPtr;
  if (!p) return;
  if (code == 0 && home != Home::newSpace) {
    h->dataPtr = 0;
    return;
  }
  if (code == sizeCodeFixed) return;  // the fixed-space pass places it
  if (code == sizeCodeLarge) {
    h->dataPtr = moved(p, d().largeData);
    return;
  }
  if (code > sizeCodeFixed) badOopInImage(reportedPath, __LINE__);
  h->dataPtr = home == Home::oldSpace ? oldDataRule(p) : bodyRule(p);
  checkInlineBody(h);
}

void relocateClass(ObjectHeader *h) {
  if (!(h->classWord & 1)) h->classWord = relocatedOop(h->classWord);
}

void relocateBody(ObjectHeader *h) {
  if (!hasPointers(h) || !h->dataPtr || sizeCode(h) > sizeCodeExtended) return;
  Oop *slots = slotsOf(h);
  for (uint32_t i = 0, n = slotCount(h); i < n; i++)
    if (!(slots[i] & 1) && slots[i]) slots[i] = relocatedOop(slots[i]);
}

void relocateObject(ObjectHeader *h, Home home) {
  relocateClass(h);
  relocateDataPtr(h, home);
  relocateBody(h);
}

// ---- The passes.

void relocateOldTable() {
  oldSpaceSegs.freeHeaderList = 0;
  oldSpaceSegs.freeHeaderCount = 0;
  vacantHeadersKept = 0;
  for (uint32_t a = loadedRegions.oldLowest; a <= loadedRegions.oldHighest && a >= loadedRegions.oldLowest;
       a += headerBytes) {
    ObjectHeader *h = hdr(a);
    if (h->classWord == 0) {
      if (h->flags & (fInRt | fMarked)) {
        h->dataPtr = 0;
        h->flags = withSizeCode(h->flags, 0);
        vacantHeadersKept++;
      } else {
        h->dataPtr = oldSpaceSegs.freeHeaderList;
        oldSpaceSegs.freeHeaderList = a;
        oldSpaceSegs.freeHeaderCount++;
      }
      continue;
    }
    relocateObject(h, Home::oldSpace);
  }
}

// Free-list links: relocated, and never outside the loaded old data.
uint32_t freeChunkRule(uint32_t a) {
  uint32_t r = oldDataRule(a);
  if (r < loadedRegions.oldDataStart || r >= loadedRegions.oldDataTop || (r & 3)) badOopInImage(reportedPath, __LINE__);
  return r;
}

// Every free chunk takes at least a word of the loaded old data: more
// chunks than words means a list runs in a circle.
void relocateFreeLists() {
  const LoadedRegions &r = loadedRegions;
  if (!updateThreadedDataPointers(freeChunkRule, (r.oldDataTop - r.oldDataStart) / 4))
    badOopInImage(reportedPath, __LINE__);
}

void relocateLargeSpace() {
  const LoadedRegions &r = loadedRegions;
  BlockTable &t = largeSpace.table;
  if (!saved().largeDataBytes) {
    initEmptyLargeSpace(r.largeArea, r.largeWords);
    return;
  }
  t = {};
  t.lowest = (BlockTableEntry *)(uintptr_t)r.largeLowMark;
  t.highest = (BlockTableEntry *)(uintptr_t)r.largeHighest;
  auto inTable = [&](uint32_t e) { return e >= r.largeLowMark && e <= r.largeHighest && (e - r.largeLowMark) % entryBytes == 0; };
  uint32_t freeWords = 0;
  largeTableHasVacancies = 0;
  for (uint32_t a = r.largeHighest; a >= r.largeLowMark && a <= r.largeHighest; a -= entryBytes) {
    BlockTableEntry *e = (BlockTableEntry *)(uintptr_t)a;
    if (!e->data) {
      largeTableHasVacancies = 1;
      continue;
    }
    if (!e->prev) {
      if (t.head) badOopInImage(reportedPath, __LINE__);
      t.head = e;
    } else {
      e->prev = (BlockTableEntry *)(uintptr_t)moved(entryAddress(e->prev), d().largeTable);
      if (!inTable(entryAddress(e->prev))) badOopInImage(reportedPath, __LINE__);
    }
    e->data = moved(e->data, d().largeData);
    if (e->data < r.largeArea || e->data >= r.largeLowMark) badOopInImage(reportedPath, __LINE__);
    if (!e->next) {
      if (t.tail) badOopInImage(reportedPath, __LINE__);
      t.tail = e;
      e->size = 0;
    } else {
      e->next = (BlockTableEntry *)(uintptr_t)moved(entryAddress(e->next), d().largeTable);
      if (!inTable(entryAddress(e->next))) badOopInImage(reportedPath, __LINE__);
    }
    if ((uint64_t)e->data + (uint64_t)e->size * 4 > r.largeLowMark) badOopInImage(reportedPath, __LINE__);
    if (!e->owner) {
      freeWords += e->size;
    } else {
      e->owner = relocatedOop(e->owner);
      checkHeaderAddress(e->owner);
      ObjectHeader *owner = hdr(e->owner);
      if (sizeCode(owner) != sizeCodeLarge || e->size == 0) badOopInImage(reportedPath, __LINE__);
      owner->dataPtr = e->data + 4;
      if (wordsForBytes(byteSize(owner)) + 1ull > e->size) badOopInImage(reportedPath, __LINE__);
    }
  }
  if (!t.head || !t.tail || t.tail->owner) badOopInImage(reportedPath, __LINE__);
  t.tail->size = (r.largeLowMark - t.tail->data) / 4;
  t.freeWords = freeWords + t.tail->size;
  t.hint = btLowestFree(&t);
}

void relocateFixedSpace() {
  const LoadedRegions &r = loadedRegions;
  FixedSegment *segment = fixedSpaceSegs.first;
  if (!saved().fixedDataBytes) {
    initFirstFixedSegment((uint32_t)(uintptr_t)segment, r.fixedArea, r.fixedWords);
    return;
  }
  BlockTable &t = segment->table;
  t = {};
  t.lowest = (BlockTableEntry *)(uintptr_t)r.fixedLowMark;
  t.highest = (BlockTableEntry *)(uintptr_t)r.fixedHighest;
  auto inTable = [&](uint32_t e) { return e >= r.fixedLowMark && e <= r.fixedHighest && (e - r.fixedLowMark) % entryBytes == 0; };
  auto entry = [](uint32_t a) { return (BlockTableEntry *)(uintptr_t)a; };

  // First pass: links, segment by segment; the tails' markers give way.
  uint32_t segmentStart = r.fixedLowMark, segmentEnd = 0, nextSavedStart = 0;
  int32_t delta = wordDelta(segmentStart, saved().fixedTableStart);
  BlockTableEntry *head = nullptr, *tail = nullptr, *previousTail = nullptr;
  auto join = [&]() {
    if (!head || !tail) badOopInImage(reportedPath, __LINE__);
    if (previousTail) {
      previousTail->next = head;
      head->prev = previousTail;
    } else {
      t.head = head;
    }
    previousTail = tail;
    head = tail = nullptr;
  };
  uint32_t a = r.fixedLowMark;
  for (; a <= r.fixedHighest && a >= r.fixedLowMark; a += entryBytes) {
    if (a == segmentEnd) {
      join();
      segmentStart = a;
      segmentEnd = 0;
      delta = wordDelta(segmentStart, nextSavedStart);
    }
    BlockTableEntry *e = entry(a);
    if (!e->data) {
      e->prev = e->next = nullptr;
      continue;
    }
    bool marker = (e->owner & 3) == 3;
    if (marker) {
      uint32_t count = e->owner >> 2;
      if (segmentEnd || !count || (uint64_t)segmentStart + (uint64_t)count * entryBytes > (uint64_t)r.fixedHighest + entryBytes ||
          segmentStart + count * entryBytes <= a)
        badOopInImage(reportedPath, __LINE__);
      segmentEnd = segmentStart + count * entryBytes;
      nextSavedStart = entryAddress(e->next);
      e->owner = 0;
      e->next = nullptr;
      tail = e;
    } else if (e->next) {
      e->next = entry(moved(entryAddress(e->next), delta));
      if (!inTable(entryAddress(e->next))) badOopInImage(reportedPath, __LINE__);
    }
    if (e->prev) {
      e->prev = entry(moved(entryAddress(e->prev), delta));
      if (!inTable(entryAddress(e->prev))) badOopInImage(reportedPath, __LINE__);
    } else {
      if (head) badOopInImage(reportedPath, __LINE__);
      head = e;
    }
  }
  if (a != segmentEnd || nextSavedStart) badOopInImage(reportedPath, __LINE__);
  join();

  // Second pass: the occupied blocks close up; free ones before the last go.
  uint32_t passedFree = 0, steps = (r.fixedHighest - r.fixedLowMark) / entryBytes + 1;
  BlockTableEntry *lastOccupied = nullptr, *e = t.head;
  fixedTableHasVacancies = 0;
  while (e->next) {
    if (!steps--) badOopInImage(reportedPath, __LINE__);
    BlockTableEntry *next = e->next;
    if (e->owner) {
      e->data = moved(e->data, d().fixedData) - passedFree * 4;
      if (e->data < r.fixedArea || (uint64_t)e->data + (uint64_t)e->size * 4 > r.fixedLowMark ||
          (lastOccupied && e->data != lastOccupied->data + lastOccupied->size * 4))
        badOopInImage(reportedPath, __LINE__);
      e->owner = relocatedOop(e->owner);
      checkHeaderAddress(e->owner);
      ObjectHeader *owner = hdr(e->owner);
      if (sizeCode(owner) != sizeCodeFixed) badOopInImage(reportedPath, __LINE__);
      owner->dataPtr = e->data + 4;
      if (fixedBlockWords(byteSize(owner)) > e->size) badOopInImage(reportedPath, __LINE__);
      lastOccupied = e;
    } else {
      passedFree += e->size;
      if (e->prev) e->prev->next = next;
      else t.head = next;
      next->prev = e->prev;
      e->data = 0;
      e->prev = e->next = nullptr;
      fixedTableHasVacancies = 1;
    }
    e = next;
  }
  if (e->owner) badOopInImage(reportedPath, __LINE__);
  e->data = lastOccupied ? lastOccupied->data + lastOccupied->size * 4 : r.fixedArea;
  if (!lastOccupied) {
    e->prev = nullptr;
    t.head = e;
  }
  e->size = (r.fixedLowMark - e->data) / 4;
  t.tail = t.hint = e;
  t.freeWords = e->size;
  fixedSpace = *segment;
}

void relocatePastSpace() {
  writeNewSpaceEndMarkers();
  uint32_t a = pastSpace.start;
  while (a < pastSpace.top) {
    ObjectHeader *h = hdr(a);
    if (!isFiller(h)) {
      relocateClass(h);
      relocateDataPtr(h, Home::newSpace);
      relocateBody(h);
    }
    uint32_t next = oopOf(getNextNewSpaceObj(h));
    if (next <= a || next > pastSpace.top) badOopInImage(reportedPath, __LINE__);
    a = next;
  }
}

uint32_t permFreeLinkRule(uint32_t a) {
  uint32_t start = saved().permDataStart, end = start + saved().permDataBytes;
  if (a >= start && a < end) return moved(a, d().permData);
  return oldDataRule(a);
}

void relocatePermFreeList() {
  uint32_t *link = &permSpaceSegs.freeList;
  for (uint32_t steps = 0; *link & ~1u; steps++) {
    if (steps > (1u << 28)) badOopInImage(reportedPath, __LINE__);
    uint32_t target = permFreeLinkRule(*link & ~1u);
    const LoadedRegions &r = loadedRegions;
    if (!within(target, target + 4, r.permDataStart, r.permDataTop) && !within(target, target + 4, r.oldDataStart, r.oldDataTop))
      badOopInImage(reportedPath, __LINE__);
    *link = target | (*link & 1);
    link = words(target);
  }
}

void relocatePermTable() {
  permSpaceRelocated = 1;
  permTableRelocated = 1;
  for (uint32_t a = loadedRegions.permLowest; a <= loadedRegions.permHighest && a >= loadedRegions.permLowest;
       a += headerBytes) {
    ObjectHeader *h = hdr(a);
    if (h->classWord) relocateObject(h, Home::permSpace);
  }
}

bool any(std::initializer_list<int32_t> deltas) {
  for (int32_t x : deltas)
    if (x) return true;
  return false;
}

void swapWords(uint32_t start, uint32_t end) {
  for (uint32_t a = start; a + 4 <= end; a += 4) *words(a) = __builtin_bswap32(*words(a));
}

void restoreObject(ObjectHeader *h) {
  if (hasPointers(h) || h->classWord == 0 || !h->dataPtr || !byteSize(h)) return;
  Oop cls = h->classWord;
  if (cls == sysOop(floatClassX)) return;
  if (cls == sysOop(doubleClassX)) objSwapTwoQ32s(h);
  else if (cls == sysOop(twoByteStringClassX) || cls == sysOop(twoByteSymbolClassX)) objReverseTwoQ16s(h);
  else objReverseFourQ8s(h);
}

}  // namespace

extern "C" {

void badOopInImage(const char *sourcePath, int line) {
  reportFatal("Bad oop contained in image", esFatal | ecCantLoad, sourcePath, line);
}

uint32_t relocatedOop(uint32_t w) {
  if (w < imageLayout.newSpaceLimit) return moved(w, d().past);
  if (inOldRange(w)) return moved(w, d().oldTable - (int32_t)tableCorrection(w));
  return moved(w, d().permTable);
}

uint32_t updateOopFunc(uint32_t *word) { return *word = relocatedOop(*word); }

uint32_t updatePermDataPtrFunc(ObjectHeader *h) {
  relocateDataPtr(h, Home::permSpace);
  return h->dataPtr;
}

void computeRelocationDeltas(void) {
  const ImageHeader &s = saved();
  const LoadedRegions &r = loadedRegions;
  relocationDeltas = {
      wordDelta(r.pastStart, s.pastStart),         wordDelta(r.oldLowest, s.oldTableStart),
      wordDelta(r.permLowest, s.permTableStart),   wordDelta(r.oldDataStart, s.oldDataStart),
      wordDelta(r.permDataStart, s.permDataStart), wordDelta(r.largeArea, s.largeDataStart),
      wordDelta(r.largeLowMark, s.largeTableStart), wordDelta(r.fixedArea, s.fixedDataStart),
      wordDelta(r.fixedLowMark, s.fixedTableStart),
  };
  permSpaceRelocated = 0;
  permTableRelocated = 0;
}

int anythingMoved(void) {
  const RelocationDeltas &x = d();
  return oldSpaceMap.start || any({x.past, x.oldTable, x.permTable, x.oldData, x.permData, x.largeData});
}

void relocateImage(void) {
  const RelocationDeltas &x = d();
  bool extra = oldSpaceMap.start != 0;
  if (extra) prepareSegmentMap();
  if (extra || any({x.oldTable, x.past, x.oldData, x.largeData, x.permTable})) {
    relocateOldTable();
    relocateFreeLists();
    sysOopRegistryOop = relocatedOop(sysOopRegistryOop);
  } else {
    relocateFreeLists();
  }
  relocateLargeSpace();
  relocateFixedSpace();
  if (extra || any({x.oldTable, x.permTable, x.past, x.largeData})) relocatePastSpace();
  relocatePermFreeList();
  if (any({x.permTable, x.permData})) relocatePermTable();
  checkHeaderAddress(sysOopRegistryOop);
  ObjectHeader *registry = hdr(sysOopRegistryOop);
  if (isPermObj(registry) && !permTableRelocated) initPermObj(registry);
  if (!hasPointers(registry) || !registry->dataPtr) badOopInImage(reportedPath, __LINE__);
  checkInlineBody(registry);
  if (imageLoadPolicy != loadNormal) {
    permSpaceRelocated = 1;
    absorbPermFreeList();
  }
}

void swapLoadedImageWords(void) {
  const LoadedRegions &r = loadedRegions;
  const ImageHeader &s = saved();
  swapWords(r.oldLowest, r.oldHighest + headerBytes);
  swapWords(oldSpaceMap.start, oldSpaceMap.end);
  swapWords(r.oldDataStart, r.oldDataTop);
  swapWords(r.permLowest, r.permHighest + headerBytes);
  swapWords(r.permDataStart, r.permDataTop);
  swapWords(r.largeLowMark, r.largeHighest + entryBytes);
  swapWords(r.largeArea, r.largeArea + (s.largeDataBytes & ~3u));
  swapWords(r.fixedLowMark, r.fixedHighest + entryBytes);
  swapWords(r.fixedArea, r.fixedArea + (s.fixedDataBytes & ~3u));
  swapWords(r.pastStart, r.pastTop);
  // The saved free-header list, free-list save block and perm free list are
  // header words, already in this order.
}

void restoreByteObjectsOrder(void) {
  const LoadedRegions &r = loadedRegions;
  for (uint32_t a = r.permHighest; a >= r.permLowest && a <= r.permHighest; a -= headerBytes) restoreObject(hdr(a));
  for (uint32_t a = r.oldHighest; a >= r.oldLowest && a <= r.oldHighest; a -= headerBytes) restoreObject(hdr(a));
  writeNewSpaceEndMarkers();
  for (uint32_t a = pastSpace.start; a < pastSpace.top; a = oopOf(getNextNewSpaceObj(hdr(a))))
    if (!isFiller(hdr(a))) restoreObject(hdr(a));
}

void finishVacantHeaders(void) {
  if (!vacantHeadersKept) return;
  Oop byteArray = sysOop(byteArrayClassX);
  for (uint32_t a = loadedRegions.oldLowest; a <= loadedRegions.oldHighest && a >= loadedRegions.oldLowest;
       a += headerBytes) {
    ObjectHeader *h = hdr(a);
    if (h->classWord || !(h->flags & (fInRt | fMarked))) continue;
    storeCheck(h, byteArray, reportedPath, __LINE__);
    h->classWord = byteArray;
  }
  vacantHeadersKept = 0;
}

}  // extern "C"

// Scans of the object memory (enumeration, become).
//
// New space is walked header by header, old and perm space through their
// object tables. The bounds of every area and table are taken before its
// walk, and the remembered tables are copied before they are offered: a
// predicate may store (growing the rt or the oldRt) or allocate, and the
// scan must neither miss nor chase what that changes.
//
// Liveness: a new object counts when its class word is not 0; a perm object
// always; an old object when it is marked, or when it has a class and lies
// below the incremental sweep's cursor (above it an unmarked object is
// garbage the running sweep has not freed yet).
#include "mman/mmScan.h"

#include <vector>

#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"

namespace {

struct Scan {
  Oop argument;
  ScanPredicate predicate;
  Oop *next, *end;
  int32_t count = 0;
  bool overflow = false;

  void offer(ObjectHeader *h) {
    if (!predicate(argument, h)) return;
    count++;
    if (!next) return;
    if (next < end)
      *next++ = oopOf(h);
    else
      overflow = true;
  }
  int32_t result() const { return overflow ? -count : count; }
};

bool liveOld(const ObjectHeader *h) { return isMarked(h) || (h->classWord != 0 && oopOf(h) < incSweepCursor); }
bool live(const ObjectHeader *h) { return isPermObj(h) ? true : isNewObj(h) ? !isFiller(h) : liveOld(h); }

void scanNewArea(Scan &scan, uint32_t from, uint32_t to) {
  for (uint32_t a = from; a < to;) {
    ObjectHeader *h = hdr(a);
    a = oopOf(getNextNewSpaceObj(h));
    if (!isFiller(h)) scan.offer(h);
  }
}

void scanNewSpace(Scan &scan) {
  if (scavengeInProgress) return;
  writeNewSpaceEndMarkers();
  scanNewArea(scan, eden.begin, eden.cur);
  scanNewArea(scan, pastSpace.start, pastSpace.top);
}

void scanTable(Scan &scan, uint32_t low, uint32_t high) {
  for (uint32_t a = low; a <= high; a += headerBytes)
    if (live(hdr(a))) scan.offer(hdr(a));
}

void scanPermSpace(Scan &scan) {
  if (permSpaceExists && !permSpaceAbsorbed) scanTable(scan, permSpace.tableLowMark + headerBytes, permSpace.highestHeader);
}

void scanOldSegments(Scan &scan) {
  saveOldSpace();
  std::vector<std::pair<uint32_t, uint32_t>> tables;
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next) tables.push_back({s->tableLowMark + headerBytes, s->highestHeader});
  for (auto [low, high] : tables) scanTable(scan, low, high);
}

void offerAll(Scan &scan, const std::vector<Oop> &entries) {
  for (Oop e : entries)
    if (live(hdr(e))) scan.offer(hdr(e));
}

std::vector<Oop> rtEntries() {
  std::vector<Oop> entries;
  for (uint32_t a = rt.base; a < rt.end; a += 4) entries.push_back(*(Oop *)(uintptr_t)a);
  return entries;
}

std::vector<Oop> oldRtEntries() {
  std::vector<Oop> entries;
  if (!oldRtOop) return entries;
  Oop s = oldRtOop;
  do {
    OopStackSeg *seg = oopStackSeg(s);
    entries.insert(entries.end(), seg->entries, seg->entries + seg->count);
    s = seg->next;
  } while (s != oldRtOop);
  return entries;
}

}  // namespace

extern "C" {

int32_t scanObjectMemory(Oop argument, ScanPredicate predicate, Oop *bufferStart, Oop *bufferEnd) {
  Scan scan{argument, predicate, bufferStart, bufferEnd};
  scanNewSpace(scan);
  scanPermSpace(scan);
  scanOldSegments(scan);
  return scan.result();
}

int32_t scanReferentsOf(Oop target, ScanPredicate predicate, Oop *bufferStart, Oop *bufferEnd) {
  Scan scan{target, predicate, bufferStart, bufferEnd};
  scanNewSpace(scan);
  if (isNewOop(target)) {
    // Every object outside new space that refers to a new one is in the rt.
    offerAll(scan, rtEntries());
  } else if (isHeapOop(target) && isOldAddress(target)) {
    // The perm objects that refer to old space are in the oldRt.
    offerAll(scan, oldRtEntries());
    scanOldSegments(scan);
  } else {
    scanPermSpace(scan);
    scanOldSegments(scan);
  }
  return scan.result();
}

}  // extern "C"

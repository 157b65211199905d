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
//
// Collecting builds its result where it scanned to: the free end of eden or
// of past space, whichever is larger, serves as the buffer, placed so that
// the headers found land just beyond the result's header and named slots
// once the result is allocated in front of them (its predicates never
// allocate, so nothing else lands there meanwhile). When the matches do not
// fit there, the result is allocated at its final size and filled by a
// second scan, which skips the result itself by identity (its class word
// and flags stay intact, so every walk over its space stays valid).
//
// What collecting and searching answer goes to the image, so both leave out
// the engine's own storage; the test runs after the predicate and rejects
// pointer objects and other sizes before it looks at the stacks.
#include "mman/mmScan.h"

#include <cstring>
#include <vector>

#include "mman/mmAccess.h"
#include "mman/mmIncGC.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRecycle.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "stack/contexts.h"
#include "stack/stackFrame.h"

static const char reportedPath[] = "src/mman/mmScan";

namespace {

// The result of a collection while its second scan runs.
ObjectHeader *hiddenFromScan = nullptr;

struct Scan {
  Oop argument;
  ScanPredicate predicate;
  Oop *next, *end;
  bool hideStorage = false;  // for answers that go to the image
  int32_t count = 0;
  bool overflow = false;

  void offer(ObjectHeader *h) {
    if (h == hiddenFromScan || !predicate(argument, h)) return;
    if (hideStorage && isEngineStorage(h)) return;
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

bool slotsHold(Oop key, const Oop *slots, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; i++)
    if (slots[i] == key) return true;
  return false;
}

// Slots of a body that can be read as references: none for byte objects
// and for pointer headers whose body lies elsewhere.
uint32_t referenceSlots(const ObjectHeader *h) {
  if (!hasPointers(h) || !h->dataPtr) return 0;
  uint32_t code = sizeCode(h);
  return code == sizeCodeLarge || code == sizeCodeFixed ? 0 : slotCount(h);
}

int32_t scanAll(Scan &scan) {
  scanNewSpace(scan);
  scanPermSpace(scan);
  scanOldSegments(scan);
  return scan.result();
}

int32_t scanReferents(Scan &scan) {
  Oop target = scan.argument;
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

// The scan of a collection, which answers what it finds to the image.
int32_t collectingScan(Oop key, ScanPredicate predicate, bool referents, Oop *start, Oop *end) {
  Scan scan{key, predicate, start, end};
  scan.hideStorage = true;
  return referents ? scanReferents(scan) : scanAll(scan);
}

// A result of n named and count indexed slots; the named slots nil.
struct Result {
  Oop cls;
  uint32_t named;
  uint32_t flags;
};

Oop byteSizeAnswer(uint32_t slots) {
  uint64_t bytes = 4ull * slots;
  return smallIntegerOop(bytes > (uint64_t)smallIntegerMax ? smallIntegerMax : (int32_t)bytes);
}

// The registrations a result outside new space needs for what it holds.
void registerResult(ObjectHeader *h) {
  if (isNewObj(h)) return;
  Oop *slots = slotsOf(h);
  for (uint32_t i = 0, n = slotCount(h); i < n; i++) storeCheck(h, slots[i], reportedPath, __LINE__);
}

Oop finishResult(ObjectHeader *h, const Result &r) {
  fillWords(bodyOf(h), r.named, nilOop());
  registerResult(h);
  return oopOf(h);
}

// The matches did not fit in free new space: allocate the result at its
// size and scan again into it.
Oop collectIntoAllocated(Oop key, ScanPredicate predicate, bool referents, const Result &r, uint32_t count) {
  uint64_t slots64 = (uint64_t)r.named + count;
  if (slots64 > maxIndexedCount) return byteSizeAnswer((uint32_t)(slots64 > 0xffffffffu ? 0xffffffffu : slots64));
  uint32_t slots = (uint32_t)slots64, bytes = 4 * slots;
  ObjectHeader *h = allocInEdenUnderLimit(r.cls, bytes, r.flags);
  if (h) fillWords(bodyOf(h), slots, nilOop());
  else h = allocSmallObj(r.cls, slots, bytes, r.flags, nilOop());
  if (!h) return byteSizeAnswer(slots);
  hiddenFromScan = h;
  Oop *into = slotsOf(h) + r.named;
  int32_t found = collectingScan(key, predicate, referents, into, into + count);
  hiddenFromScan = nullptr;
  if (found != (int32_t)count) {
    recycleObj(h);
    uint32_t now = found < 0 ? (uint32_t)-found : (uint32_t)found;
    return byteSizeAnswer(r.named + now);
  }
  return finishResult(h, r);
}

}  // namespace

extern "C" {

int32_t scanObjectMemory(Oop argument, ScanPredicate predicate, Oop *bufferStart, Oop *bufferEnd) {
  Scan scan{argument, predicate, bufferStart, bufferEnd};
  return scanAll(scan);
}

int32_t scanReferentsOf(Oop target, ScanPredicate predicate, Oop *bufferStart, Oop *bufferEnd) {
  Scan scan{target, predicate, bufferStart, bufferEnd};
  return scanReferents(scan);
}

int hasClass(Oop cls, ObjectHeader *h) { return h->classWord == cls; }

int hasClassOrContextClass(Oop cls, ObjectHeader *h) {
  Oop word = h->classWord;
  if (word == cls) return 1;
  return (word == hybridMethodContextClassWord || word == hybridBlockContextClassWord) && sysOop(word >> 2) == cls;
}

int hasClassInList(Oop classes, ObjectHeader *h) {
  Oop cls = classOf(oopOf(h));
  return slotsHold(cls, slotsOf(hdr(classes)), 0, slotCount(hdr(classes)));
}

int anyObject(Oop, ObjectHeader *) { return 1; }

}  // extern "C"

namespace {

// What the instances of a class must be for the class to take a format.
struct Demand {
  bool none;          // there may be none
  uint32_t named;     // each has at least these slots
  bool noClassClass;  // none is a class
};
Demand demand;  // the scan's second argument

int failsDemand(Oop cls, ObjectHeader *h) {
  if (!hasClassOrContextClass(cls, h)) return 0;
  if (demand.none) return 1;
  bool bound = h->classWord & 1;  // a frame-bound context
  if ((bound ? 0 : pointerSlotsOf(h)) < demand.named) return 1;
  return demand.noClassClass && !bound && isClassObject(oopOf(h));
}

bool instancesMeet(Oop cls, Demand d) {
  if (!d.none && d.named == 0 && !d.noClassClass) return true;
  demand = d;
  return scanObjectMemory(cls, failsDemand, nullptr, nullptr) == 0;
}

}  // namespace

bool instancesFitFormat(Oop cls, Oop format) {
  bool shaped = isClassLike(cls);
  if (!isSmallInteger(format)) return !shaped || instancesMeet(cls, {true, 0, false});
  uint32_t named = namedSlotsOfFormat((uint32_t)smallIntegerValue(format));
  uint32_t present = shaped ? namedSlotsOfFormat(classFormat(cls)) : 0;
  constexpr uint32_t classSlots = classFormatSlot + 1;
  return instancesMeet(cls, {false, !shaped || named > present ? named : 0,
                             named < classSlots && (!shaped || present >= classSlots)});
}

bool hasNoInstances(Oop cls) { return !isClassLike(cls) || instancesMeet(cls, {true, 0, false}); }

extern "C" {

int oopInObj(Oop key, ObjectHeader *h) {
  uint32_t n = referenceSlots(h);
  if (!n) return 0;
  if (isHybridClassWord(h->classWord)) {
    for (uint32_t i = 0; i < n && i < contextSlotCount; i++)
      if (contextInstVarNoReify(oopOf(h), i) == key) return 1;
    return 0;
  }
  return slotsHold(key, slotsOf(h), 0, n);
}

int oopInObjStrongly(Oop key, ObjectHeader *h) {
  if (!(h->flags & fGCSpecial) || isHybridClassWord(h->classWord)) return oopInObj(key, h);
  uint32_t n = referenceSlots(h);
  if (isEphemeron(h)) return slotsHold(key, slotsOf(h), 1, n);
  uint32_t named = namedSlotsOf(oopOf(h));
  return slotsHold(key, slotsOf(h), 0, named < n ? named : n);
}

int isLiveDuringScan(ObjectHeader *h) { return live(h); }

int isEngineStorage(const ObjectHeader *h) {
  Oop o = oopOf(h);
  if (o == rt.table) return 1;  // whatever its class: an image may have made it an Array
  if (hasPointers(h)) return 0;
  if (sizeCode(h) != sizeCodeExtended || !h->dataPtr || bodyOf(h)[-1] != oopStackSegBytes) return 0;
  return (oldRtOop && objIsOopStackSeg(oldRtOop, o)) || isIncGCStackSeg(o);
}

Oop collectAllSpecifiedObjects(Oop key, ScanPredicate predicate, int weak, int referents) {
  Result r;
  r.cls = sysOop(weak ? weakArrayClassX : arrayClassX);
  r.named = namedSlotsOfFormat(classFormat(r.cls));
  r.flags = flagsPointers | (weak ? fGCSpecial : 0);
  // The buffer: the larger free end of new space, after room for the
  // result's header, size word and named slots.
  bool inEden = eden.end - eden.cur >= pastSpace.end - pastSpace.top;
  uint32_t base = inEden ? eden.cur : pastSpace.top, end = inEden ? eden.end : pastSpace.end;
  uint64_t start = (uint64_t)base + headerBytes + 4 + 4ull * r.named;
  uint32_t capacity = start < end ? (uint32_t)((end - start) / 4) : 0;
  Oop *buffer = (Oop *)(uintptr_t)start;
  int32_t count = collectingScan(key, predicate, referents != 0, buffer, buffer + capacity);
  if (count < 0) return collectIntoAllocated(key, predicate, referents != 0, r, (uint32_t)-count);
  uint32_t slots = r.named + (uint32_t)count, bytes = 4 * slots;
  ObjectHeader *h = inEden ? allocInNewSpace(r.cls, slots, bytes, r.flags, noFill)
                           : allocInPastSpace(r.cls, slots, bytes, r.flags, noFill);
  // The matches lie just beyond the named slots, one word further up when
  // the body has no size word.
  if (!h || oopOf(h) != base) {
    if (h) recycleObj(h);
    return collectIntoAllocated(key, predicate, referents != 0, r, (uint32_t)count);
  }
  memmove(slotsOf(h) + r.named, buffer, 4 * (size_t)count);
  return finishResult(h, r);
}

ObjectHeader *searchObjectMemory(uint32_t start, Oop key, ScanPredicate predicate) {
  auto in = [&](const OldSegment &s, uint32_t from) -> ObjectHeader * {
    for (uint32_t a = from; a <= s.highestHeader; a += headerBytes)
      if (isLiveDuringScan(hdr(a)) && predicate(key, hdr(a)) && !isEngineStorage(hdr(a))) return hdr(a);
    return nullptr;
  };
  saveOldSpace();
  OldSegment *s = oldSpaceSegs.first;
  uint32_t from = s ? s->tableLowMark + headerBytes : 0;
  if (start < oldPermSpaceBoundary) {
    bool inPermTable = start > permSpace.tableLowMark && start <= permSpace.highestHeader;
    uint32_t permFrom = inPermTable ? start + headerBytes : permSpace.tableLowMark + headerBytes;
    if (permSpaceExists && !permSpaceAbsorbed)
      if (ObjectHeader *h = in(permSpace, permFrom)) return h;
  } else {
    while (s && !(start > s->tableLowMark && start <= s->highestHeader)) s = s->next;
    from = start + headerBytes;
  }
  for (; s; s = s->next) {
    if (ObjectHeader *h = in(*s, from)) return h;
    if (s->next) from = s->next->tableLowMark + headerBytes;
  }
  return nullptr;
}

}  // extern "C"

// The global garbage collector: mark from the registry, then sweep every
// space and compact old space.
//
// The collector takes no memory of its own. Its mark stacks live in the
// larger free part of new space (eden's or future space's): the main stack
// grows up from the region's start, the stack of large objects (two words an
// entry: the object and the slot its scan resumes at) grows down from the
// end. A push that finds the two stacks meeting greys the object instead
// (bit 0 of its dataPtr) and sets the overflow flag; when the stacks run dry
// the heap is searched for grey objects, which are ungreyed and scanned.
// While an object is grey its body address is read with bit 0 masked.
//
// The weak list and the list of deferred ephemerons live in the emptied code
// zone: the first grows up from its start, the second down from its end. A
// weak object that finds no room is traced strongly, an ephemeron that finds
// none is traced in full; both are counted.
//
// Ephemerons: while the first marking runs, an ephemeron whose key is not
// yet marked is set aside unscanned. When that marking is done, those whose
// keys it reached after all are traced like any object, again until no more
// keys are reached; the rest, whose keys only ephemerons reach, are queued
// for finalization (when the queue has room for every one of them) and then
// traced in full, with deferral off.
//
// Perm space is either absorbed into old space and collected with it
// (whole-heap mode) or left alone (skip-perm mode): its objects count as
// marked and the perm objects that the oldRt and the rt name are scanned in
// place as roots, since they are the only perm objects that refer to old or
// new space.
//
// Nothing runs in the code zone and no frame exists while the collector
// moves objects: every stack is made stable first and all translated code is
// discarded.
#include "mman/mmGlobalGC.h"

#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "mman/mmCompact.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "plat/platform.h"
#include "stack/contexts.h"
#include "stack/glue.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/nmZone.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/mman/mmGlobalGC";

uint64_t numGlobalGCs = 0;
uint64_t numGCs = 0;
uint64_t numMarkStackOverflows = 0;
uint64_t numWeakObjectListOverflows = 0;

namespace {

constexpr uint32_t largeScanBytes = 16387;   // longer scans wait on the large stack
constexpr uint32_t largeChunkSlots = 8192;   // a large object is scanned in chunks of this many slots
constexpr uint32_t mainGrowthBytes = 32767;  // main-stack growth that interrupts a large scan
constexpr uint32_t greyBit = 1;
constexpr uint32_t namedOnlyBit = 2;  // on a large-stack entry: a weak object's strong part only

struct Marker {
  bool skipPerm;
  bool deferEphemerons;
  bool overflow;
  Oop rtTable;
  uint32_t permLow, permHigh;  // while perm space is absorbed: its segment's headers
  uint32_t *mainBase, *mainTop;  // grows up
  uint32_t *largeTop, *regionEnd;  // grows down, two words an entry
  uint32_t *weakBase, *weakTop;  // grows up
  uint32_t *ephTop, *ephEnd;     // grows down from ephEnd
};

Marker mk;

inline uint32_t *wordsAt(uint32_t a) { return (uint32_t *)(uintptr_t)a; }
inline Oop *markBody(const ObjectHeader *h) { return (Oop *)(uintptr_t)(h->dataPtr & ~greyBit); }
inline uint32_t markByteSize(const ObjectHeader *h) {
  uint32_t code = sizeCode(h);
  return code < sizeCodeExtended ? code : markBody(h)[-1];
}

inline bool eligible(Oop o) {
  if (!isHeapOop(o) || o < newSpaceLowerBound) return false;
  if (mk.skipPerm && isPermAddress(o)) return false;
  return !isMarked(hdr(o));
}

// Pointer slots that the marker traces (the rt's table holds raw entries).
inline uint32_t traceableSlots(const ObjectHeader *h) {
  if (!hasPointers(h) || sizeCode(h) > sizeCodeExtended || !(h->dataPtr & ~greyBit) || oopOf(h) == mk.rtTable)
    return 0;
  return markByteSize(h) >> 2;
}

inline uint32_t namedSlotsOf(const ObjectHeader *h) {
  Oop cls = h->classWord;
  if (cls & 1) cls = registryClassOfWord(cls);
  if (!isHeapOop(cls) || !cls) return 0;
  return namedSlotsOfFormat((uint32_t)smallIntegerValue(markBody(hdr(cls))[classFormatSlot]));
}

inline void grey(ObjectHeader *h) {
  h->dataPtr |= greyBit;
  mk.overflow = true;
}

inline void push(ObjectHeader *h) {
  if (mk.mainTop < mk.largeTop)
    *mk.mainTop++ = oopOf(h);
  else
    grey(h);
}

void pushLarge(ObjectHeader *h, bool namedOnly) {
  if (mk.largeTop - 2 >= mk.mainTop) {
    mk.largeTop -= 2;
    mk.largeTop[0] = oopOf(h) | (namedOnly ? namedOnlyBit : 0);
    mk.largeTop[1] = 0;
  } else {
    grey(h);
  }
}

// Marks the object; pushes it when it has slots to trace, else marks and
// pushes its class instead (and so on up).
void markAndPush(Oop o) {
  while (eligible(o)) {
    ObjectHeader *h = hdr(o);
    h->flags |= fMarked;
    if (traceableSlots(h)) {
      push(h);
      return;
    }
    o = h->classWord;
  }
}

void scanSlots(const ObjectHeader *h, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; i++) markAndPush(markBody(h)[i]);
}

// Scans an object as the drain does; in place (a perm root in skip-perm
// mode) it is scanned whole at once.
void scanObject(ObjectHeader *h, bool inPlace) {
  markAndPush(h->classWord);
  uint32_t n = traceableSlots(h);
  if (!n) return;
  bool namedOnly = false;
  if (isWeak(h)) {
    if (mk.weakTop < mk.ephTop) {
      *mk.weakTop++ = oopOf(h);
      uint32_t named = namedSlotsOf(h);
      if (named < n) n = named;
      namedOnly = true;
    } else {
      numWeakObjectListOverflows++;
    }
  } else if (isEphemeron(h) && mk.deferEphemerons && eligible(markBody(h)[0])) {
    if (mk.weakTop < mk.ephTop) {
      *--mk.ephTop = oopOf(h);
      return;
    }
    numWeakObjectListOverflows++;
  }
  if (!inPlace && (!mk.skipPerm || !isPermObj(h)) && n * 4 > largeScanBytes) {
    pushLarge(h, namedOnly);
    return;
  }
  scanSlots(h, 0, n);
}

// The top of the large stack, from its resume slot, in chunks; answers
// when it is done or when the main stack has grown enough to drain first.
void scanLargeTop() {
  uint32_t *entry = mk.largeTop;
  ObjectHeader *h = hdr(entry[0] & ~namedOnlyBit);
  uint32_t limit = traceableSlots(h);
  if (entry[0] & namedOnlyBit) {
    uint32_t named = namedSlotsOf(h);
    if (named < limit) limit = named;
  }
  uint32_t *mainAtStart = mk.mainTop;
  uint32_t at = entry[1];
  while (at < limit) {
    uint32_t to = limit - at > largeChunkSlots ? at + largeChunkSlots : limit;
    scanSlots(h, at, to);
    at = to;
    if (at < limit && (uint32_t)((mk.mainTop - mainAtStart) * 4) > mainGrowthBytes) {
      entry[1] = at;
      return;
    }
  }
  mk.largeTop += 2;
}

void drainStacks() {
  for (;;) {
    while (mk.mainTop > mk.mainBase) scanObject(hdr(*--mk.mainTop), false);
    if (mk.largeTop >= mk.regionEnd) return;
    scanLargeTop();
  }
}

// A grey object found by the search: ungreyed, scanned, and its work done.
void scanGrey(ObjectHeader *h) {
  h->dataPtr &= ~greyBit;
  scanObject(h, false);
  drainStacks();
}

void searchNewArea(uint32_t from, uint32_t to) {
  for (uint32_t a = from; a < to;) {
    ObjectHeader *h = hdr(a);
    bool wasGrey = !isFiller(h) && (h->dataPtr & greyBit);
    if (wasGrey) h->dataPtr &= ~greyBit;
    uint32_t next = oopOf(getNextNewSpaceObj(h));
    if (wasGrey) {
      scanObject(h, false);
      drainStacks();
    }
    a = next;
  }
}

void searchForGreyObjects() {
  numMarkStackOverflows++;
  mk.overflow = false;
  searchNewArea(pastSpace.start, pastSpace.top);
  searchNewArea(eden.begin, eden.cur);
  saveOldSpace();
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    for (uint32_t a = s->tableLowMark + headerBytes; a <= s->highestHeader; a += headerBytes) {
      ObjectHeader *h = hdr(a);
      if (h->classWord && (h->dataPtr & greyBit)) scanGrey(h);
    }
}

void drain() {
  for (;;) {
    drainStacks();
    if (!mk.overflow) return;
    searchForGreyObjects();
  }
}

// ---- Set-up.

void setUpStacksAndLists() {
  uint32_t edenFree = eden.end - eden.cur, futureFree = futureSpace.end - futureSpace.top;
  uint32_t start = edenFree > futureFree ? eden.cur : futureSpace.top;
  uint32_t end = edenFree > futureFree ? eden.end : futureSpace.end;
  end = end > start + 4 ? end - 4 : start;
  mk.mainBase = mk.mainTop = wordsAt(start);
  mk.largeTop = mk.regionEnd = wordsAt(end & ~3u);
  uint32_t listStart, listEnd;
  scratchNmzBounds(&listStart, &listEnd);
  listStart = (listStart + 3) & ~3u;
  listEnd = listEnd > listStart + 4 ? (listEnd - 4) & ~3u : listStart;
  mk.weakBase = mk.weakTop = wordsAt(listStart);
  mk.ephTop = mk.ephEnd = wordsAt(listEnd);
  mk.overflow = false;
  mk.deferEphemerons = true;
  mk.rtTable = rt.table;
}

// Old marks left by anything but this collection would hide objects from it.
void clearOldMarks() {
  saveOldSpace();
  for (OldSegment *s = oldSpaceSegs.first; s; s = s->next)
    for (uint32_t a = s->tableLowMark + headerBytes; a <= s->highestHeader; a += headerBytes)
      hdr(a)->flags &= ~fMarked;
}

int scanPermRootInPlace(Oop entry, int *) {
  if (isPermAddress(entry)) scanObject(hdr(entry), true);
  return 1;
}

void markRoots() {
  ObjectHeader *registry = hdr(sysOopRegistryOop);
  if (mk.skipPerm) {
    if (isPermObj(registry))
      scanObject(registry, true);
    else
      markAndPush(sysOopRegistryOop);
    if (oldRtOop) {
      skipPermMarkOopStack(oldRtOop);
      enumOopStack(&oldRtOop, scanPermRootInPlace, nullptr);
    }
    for (uint32_t a = rt.base; a < rt.end; a += 4) scanPermRootInPlace(*wordsAt(a), nullptr);
  } else {
    markAndPush(sysOopRegistryOop);
    if (oldRtOop) noPermMarkOopStack(oldRtOop);
  }
}

// Ephemerons whose keys the marking reached after they were set aside are
// ordinary ones after all: they are traced (deferral still on) until no
// more keys are reached. Tracing a released ephemeron sets nothing aside
// by itself (its key is marked), so the list only changes in the drain.
void releaseReachedEphemerons() {
  for (;;) {
    uint32_t *keep = mk.ephEnd;
    bool released = false;
    for (uint32_t *e = mk.ephEnd; e > mk.ephTop;) {
      ObjectHeader *h = hdr(*--e);
      if (eligible(markBody(h)[0])) {
        *--keep = oopOf(h);
        continue;
      }
      released = true;
      if (mk.skipPerm && isPermObj(h))
        scanObject(h, true);
      else
        push(h);
    }
    mk.ephTop = keep;
    if (!released) return;
    drain();
  }
}

void queueDeferredEphemerons() {
  uint32_t n = (uint32_t)(mk.ephEnd - mk.ephTop);
  int reserved = n ? reserveOnEphemeronQueue(n) : 0;
  mk.deferEphemerons = false;
  for (uint32_t *e = mk.ephEnd; e > mk.ephTop;) {
    ObjectHeader *h = hdr(*--e);
    if (reserved) addToEphemeronQueue(h);
    if (mk.skipPerm && isPermObj(h))
      scanObject(h, true);
    else
      push(h);
  }
  mk.ephTop = mk.ephEnd;
  drain();
}

bool referentDied(Oop o) {
  if (!isHeapOop(o) || o < newSpaceLowerBound) return false;
  if (mk.skipPerm && isPermAddress(o)) return false;
  return !isMarked(hdr(o));
}

void clearWeakSlots() {
  Oop tombstone = sysOop(weakTombstoneOopX);
  for (uint32_t *w = mk.weakTop; w > mk.weakBase;) {
    ObjectHeader *h = hdr(*--w);
    uint32_t n = slotCount(h), named = namedSlotsOf(h);
    bool lost = false;
    for (uint32_t i = named; i < n; i++) {
      if (!referentDied(slotsOf(h)[i])) continue;
      storeSlot(h, i, tombstone, reportedPath, __LINE__);
      lost = true;
    }
    // An absorbed perm object is old to the store check; it is perm again
    // after the collection and must then be in the oldRt for an old
    // tombstone.
    if (lost && oopOf(h) >= mk.permLow && oopOf(h) <= mk.permHigh && tombstone > mk.permHigh &&
        isHeapOop(tombstone) && !registerInOldRt(h))
      rtOverflow(reportedPath, __LINE__);
    if (lost) addToFinalQueue(h);
  }
}

void sweepTablesAndSpaces(int includePerm, bool wholeHeap) {
  if (wholeHeap) {
    noPermCompactRt();
    noPermCompactOldRt();
    noPermSweepLt();
    noPermSweepFt();
  } else {
    skipPermCompactRt();
    skipPermCompactOldRt();
    skipPermSweepLt();
    skipPermSweepFt();
  }
  sweepAndCompactOldSpace(includePerm);
  sweepOldRt();
  sweepRt();
  sweepNewSpace();
  sweepAndCompactLargeSpace();
  sweepAndCompactFixedSpace();
  sysOopRegistryPostGCChecks();
  if (includePerm) {
    restorePermSpace();
    markPermSpace(1);
  }
  signalFinalizationSemaphoreIfRequired();
  shrinkRt();
  shrinkOldRt();
  shrinkSysOopRegistry();
  shrinkFinalQueue();
}

bool haveParkingSlot() {
  if (temp1RegisteredOopX < 0) temp1RegisteredOopX = allocSysOopSlot();
  return temp1RegisteredOopX >= 0;
}

}  // namespace

extern "C" {

int globalGarbageCollect(int includePerm) {
  includePerm = includePerm && permSpaceExists && !permSpaceAbsorbed;
  if (includePerm) {
    ObjectHeader *q = finalQueueObject();
    if (q && isPermObj(q) && !isInOldRt(q) && !registerInOldRt(q)) return 0;
  }
  if (!haveParkingSlot()) return 0;
  pdStartLongComp(2000);
  blowAwayIncGC();
  cacheOldRtOop();

  int answer = 0;
  Oop top = currentStack && pageHasFrames(currentStack) ? suspendTopContext() : 0;
  registerSysOop(top ? top : nilOop(), temp1RegisteredOopX);
  if (stabilizeAllStacks()) {
    reInitNMethods();
    flushEden();

    bool wholeHeap = includePerm || !permSpaceExists || permSpaceAbsorbed;
    mk.permLow = mk.permHigh = 0;
    if (includePerm) {
      markPermSpace(0);
      absorbPermSpace();
      mk.permLow = oldSpaceSegs.first->tableLowMark + headerBytes;
      mk.permHigh = oldSpaceSegs.first->highestHeader;
    }
    mk.skipPerm = !wholeHeap;
    clearOldMarks();
    setUpStacksAndLists();
    markRoots();
    drain();
    releaseReachedEphemerons();
    // From here on the collector may allocate (the queue grows, the tables
    // take entries): what it allocates in old space is born marked.
    incSweepCursor = 0;
    queueDeferredEphemerons();
    clearWeakSlots();
    incSweepCursor = 0xffffffff;
    sweepTablesAndSpaces(includePerm, wholeHeap);
    answer = 1;
  }

  top = sysOop(temp1RegisteredOopX);
  registerSysOop(nilOop(), temp1RegisteredOopX);
  if (top != nilOop()) resumeContext(top);
  pdFinishLongComp();
  return answer;
}

void printGCUsageTo(FILE *stream) {
  fprintf(stream, "GGCs: %llu, GCs: %llu\n", (unsigned long long)numGlobalGCs, (unsigned long long)numGCs);
  fprintf(stream, "Mark stack overflows: %llu, weak object list overflows: %llu\n",
          (unsigned long long)numMarkStackOverflows, (unsigned long long)numWeakObjectListOverflows);
}

}  // extern "C"

// ---- Primitives.

namespace {

// The collection moves new objects, the receiver among them: it is answered
// from the committed frame's value slot, which the collection updates, not
// from the argument, which then names the place the receiver left.
Oop collectAndAnswer(Oop receiver, int includePerm) {
  commitPrimitive(receiver);
  if (!globalGarbageCollect(includePerm)) return failPrimitive(PrimitiveErrorCodes(pfGeneric));
  return commitPrimitiveAndHandleRequests(topOfStack(0));
}

Oop primGarbageCollect(Oop receiver) {
  numGCs++;
  return collectAndAnswer(receiver, 0);
}

Oop primGlobalGarbageCollect(Oop receiver) {
  numGlobalGCs++;
  return collectAndAnswer(receiver, 1);
}

Oop primFlushNewSpace(Oop receiver) {
  commitPrimitive(receiver);
  flushNewSpace();
  return commitPrimitiveAndHandleRequests(booleanOop(pastSpace.top == pastSpace.start));
}

Oop primCompact(Oop receiver) {
  pdStartLongComp(2000);
  compact();
  pdFinishLongComp();
  return receiver;
}

Oop primScavenge(Oop receiver) {
  commitPrimitive(receiver);
  int answer = scavengeNewSpace();
  return commitPrimitiveAndHandleRequests(booleanOop(answer == 1));
}

}  // namespace

void initGarbagePrims(void) {
  addCPrimitive(138, primGarbageCollect, 0);
  addCPrimitive(406, primGlobalGarbageCollect, 0);
  addCPrimitive(322, primFlushNewSpace, 0);
  addCPrimitive(325, primCompact, 0);
  addCPrimitive(448, primScavenge, 0);
  scavengeCompactHook = compact;
}

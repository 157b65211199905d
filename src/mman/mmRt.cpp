// The remembered tables and the store check.
//
// The rt is an Array in old or perm space (registry slot 31) whose slots from
// base up to end are the header addresses of the old and perm objects that
// may refer to new objects; an object's inRt bit is set exactly while it is
// an entry, so nothing is entered twice. The soft limit warns before the
// table is full, so that the scavenger can tenure to shrink the table
// instead of growing it without end; the table grows in steps of 5000 slots
// and shrinks back to 5000 free slots.
//
// The oldRt is an oop stack of perm objects that refer to old objects
// (isInOldRt set exactly while an entry).
#include "mman/mmRt.h"

#include "ext/exError.h"
#include "mman/mmIncGC.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRelocate.h"
#include "mman/mmScavenge.h"
#include "stack/vmRequests.h"

static const char reportedPath[] = "src/mman/mmRt";

RememberedTable rt = {};
Oop oldRtOop = 0;
uint32_t oldRtMarkPosition = 0;

static inline Oop *rtSlot(uint32_t address) { return (Oop *)(uintptr_t)address; }
static uint32_t rtCapacity() { return (rt.limit - rt.base) / 4; }

void setRtSoftLimit(void) {
  uint32_t soft = rt.limit - rtSoftLimitSlack * 4;
  if (rtCapacity() <= rtSoftLimitSlack || (uint64_t)rt.end + rtCapacity() / 10 * 4 >= soft) soft = rt.limit;
  rt.softLimit = soft;
}

// reload: old space was compacted, and a marked table holds its forwarding
// address. The table is the engine's own: registry slot 31 only keeps it for
// the collectors and the snapshot, and the image may have stored anything
// there, so it is written back rather than read.
void updateRtPtrs(int reload) {
  if (reload) {
    ObjectHeader *t = hdr(rt.table);
    if (isOldObj(t) && isMarked(t)) rt.table = t->dataPtr;
    registerSysOop(rt.table, rtOopX);
  }
  uint32_t endOffset = rt.end - rt.base;
  uint32_t scanOffset = rt.scan - rt.base;
  ObjectHeader *table = hdr(rt.table);
  rt.base = table->dataPtr;
  rt.end = rt.base + endOffset;
  if (rt.scan) rt.scan = rt.base + scanOffset;
  rt.limit = rt.base + ((byteSize(table) + 3) & ~3u);
  setRtSoftLimit();
}

void initRtInPlace(void) {
  rt = {};
  rt.table = sysOop(rtOopX);
  ObjectHeader *table = hdr(rt.table);
  rt.base = table->dataPtr;
  rt.limit = rt.base + ((byteSize(table) + 3) & ~3u);
  rt.end = rt.base;
  while (rt.end < rt.limit && *rtSlot(rt.end)) rt.end += 4;
  setRtSoftLimit();
  Oop oldRt = sysOop(oldRtOopX);
  oldRtOop = oldRt == nilOop() ? 0 : oldRt;
}

int registerInRt(ObjectHeader *h) {
  if (isInRt(h)) return 1;
  if (rt.end >= rt.softLimit) {
    rt.softLimit = rt.limit;
    if (rtCapacity() > (pastSpace.end - pastSpace.start) / 4) {
      if (!scavengeInProgress) setRequest(reqScavenge);
      tenureToShrinkRememberedTable = 1;
    }
    if (rt.end >= rt.limit) {
      if (growOldObject(hdr(rt.table), rtGrowthSlots, 1)) updateRtPtrs(0);
      if (rt.end >= rt.limit) return 0;
    }
  }
  *rtSlot(rt.end) = oopOf(h);
  rt.end += 4;
  h->flags |= fInRt;
  return 1;
}

void shrinkRt(void) {
  ObjectHeader *table = hdr(rt.table);
  uint32_t freeSlots = (rt.limit - rt.end) / 4;
  if (byteSize(table) <= rtShrinkMinBytes || freeSlots <= rtGrowthSlots) return;
  uint32_t excess = freeSlots - rtGrowthSlots;
  if (!shrinkOldObject(table, excess, excess)) return;
  updateRtPtrs(0);
}

void canonicalizeRt(void) {
  for (uint32_t a = rt.end; a < rt.limit; a += 4) *rtSlot(a) = 0;
}

// Keeps the entries for which keep answers true, in order; the others lose
// their inRt bit.
template <typename Keep>
static void compactRt(Keep keep) {
  uint32_t to = rt.base;
  for (uint32_t a = rt.base; a < rt.end; a += 4) {
    ObjectHeader *h = hdr(*rtSlot(a));
    if (keep(h))
      *rtSlot((to += 4) - 4) = oopOf(h);
    else
      h->flags &= ~fInRt;
  }
  rt.end = to;
}

void noPermCompactRt(void) {
  compactRt([](ObjectHeader *h) { return isMarked(h); });
}

void skipPermCompactRt(void) {
  compactRt([](ObjectHeader *h) { return isMarked(h) || isPermObj(h); });
}

void sweepRt(void) {
  for (uint32_t a = rt.base; a < rt.end; a += 4) {
    ObjectHeader *h = hdr(*rtSlot(a));
    if (isOldObj(h) && isMarked(h)) *rtSlot(a) = h->dataPtr;
  }
}

int objReallyInRt(ObjectHeader *h) {
  for (uint32_t a = rt.base; a < rt.end; a += 4)
    if (*rtSlot(a) == oopOf(h)) return (int)((a - rt.base) / 4) + 1;
  return 0;
}

void printRtUsageTo(FILE *stream) {
  uint32_t scan = rt.scan ? (rt.scan - rt.base) / 4 : 0;
  fprintf(stream, "\t0 [FSS (%s): %i, FFS: %i, WT: %i] %i @ 0x%x\n", rt.scan ? "in use" : "unused", (int)scan,
          (int)((rt.end - rt.base) / 4), (int)((rt.softLimit - rt.base) / 4), (int)((rt.limit - rt.base) / 4),
          rt.base);
}

// ---- The oldRt.

int registerInOldRt(ObjectHeader *h) {
  if (isInOldRt(h)) return 1;
  if (!oldRtOop) {
    // Start-up creates the oldRt; a memory made without one gets it here.
    oldRtOop = createOopStack();
    if (!oldRtOop) return 0;
    cacheOldRtOop();
  }
  if (!pushOopStack(&oldRtOop, oopOf(h))) return 0;
  h->flags |= fInOldRt;
  return 1;
}

static bool isOldRef(uint32_t word) { return (word & 1) == 0 && word >= oldPermSpaceBoundary; }

int objPointsToOldSpace(ObjectHeader *h) {
  if (isOldRef(h->classWord)) return 1;
  if (sizeCode(h) <= sizeCodeExtended && h->dataPtr >= oldPermSpaceBoundary) return 1;
  if (!hasPointers(h) || !h->dataPtr || sizeCode(h) > sizeCodeExtended) return 0;
  uint32_t n = slotCount(h);
  for (uint32_t i = 0; i < n; i++)
    if (isOldRef(slotsOf(h)[i])) return 1;
  return 0;
}

int createOldRt(void) {
  Oop stack = createOopStack();
  if (!stack) return 0;
  for (uint32_t a = permSpace.tableLowMark + headerBytes; a <= permSpace.highestHeader; a += headerBytes) {
    ObjectHeader *h = hdr(a);
    if (isFiller(h) || isInOldRt(h) || !objPointsToOldSpace(h)) continue;
    if (!pushOopStack(&stack, a)) {
      releaseOopStack(&stack);
      return 0;
    }
    // Marked as an entry, so that a later store does not enter it twice.
    h->flags |= fInOldRt;
  }
  oldRtOop = stack;
  cacheOldRtOop();
  return 1;
}

int registerPermRefsToOldSpace(void) {
  for (uint32_t a = permSpace.tableLowMark + headerBytes; a <= permSpace.highestHeader; a += headerBytes) {
    ObjectHeader *h = hdr(a);
    if (isFiller(h) || isInOldRt(h) || !objPointsToOldSpace(h)) continue;
    if (!registerInOldRt(h)) return 0;
  }
  return 1;
}

// Puts the engine's own tables back into their registry slots before a
// collection or a snapshot reads them: the image can store anything into
// slots 31 and 35, and a table that no slot holds would be freed under the
// engine.
void cacheOldRtOop(void) {
  registerSysOop(oldRtOop ? oldRtOop : nilOop(), oldRtOopX);
  if (rt.table) registerSysOop(rt.table, rtOopX);
}

static int keepMarkedEntry(Oop entry, int *) { return isMarked(hdr(entry)); }
static void dropOldRtEntry(Oop entry) { hdr(entry)->flags &= ~fInOldRt; }
static int forgetOldRtEntry(Oop entry, int *) {
  hdr(entry)->flags &= ~fInOldRt;
  return 1;
}

// The incremental marker's walk of the oldRt, resumed at oldRtMarkPosition:
// incMarkPermObjRefs marks what each perm entry refers to in old space and
// drops the entries that no longer refer to it.
void prepareOldRtForIncMark(void) {
  oldRtMarkPosition = 0;
  cacheOldRtOop();
  if (oldRtOop) skipPermMarkOopStack(oldRtOop);
}

uint32_t incMarkOldRtEntriesNBL(uint32_t stepLimit, int *done, int *stop) {
  uint32_t visited = 0;
  *done = 1;
  *stop = 0;
  if (!oldRtOop) return 0;
  oldRtMarkPosition = incEnumOopStackNBL(&oldRtOop, incMarkPermObjRefs, dropOldRtEntry, oldRtMarkPosition, stepLimit,
                                         done, stop, &visited);
  return visited;
}

uint32_t incMarkOldRtEntries(int serve, uint32_t stepLimit, uint32_t byteBudget, int *done, int *stop) {
  uint32_t visited = 0;
  *done = 1;
  *stop = 0;
  if (!oldRtOop) return 0;
  oldRtMarkPosition = incEnumOopStack(&oldRtOop, incMarkPermObjRefs, dropOldRtEntry, oldRtMarkPosition, serve,
                                      stepLimit, byteBudget, done, stop, &visited);
  return visited;
}

void emptyOldRt(void) {
  if (oldRtOop) emptyOopStack(&oldRtOop, forgetOldRtEntry, dropOldRtEntry);
}

void shrinkOldRt(void) {
  if (oldRtOop) shrinkOopStack(&oldRtOop);
}

void noPermCompactOldRt(void) {
  if (oldRtOop) enumOopStack(&oldRtOop, keepMarkedEntry, dropOldRtEntry);
}

void skipPermCompactOldRt(void) {}

// ---- The oldRt around an old-space compaction.

static bool isMarkedOldRef(uint32_t word) { return isOldRef(word) && word && isMarked(hdr(word)); }

// After old space was compacted: the entry's class and perm-resident slots
// follow the forwarding addresses; the entry stays while it still refers to
// old space. (A perm object with an old class keeps its entry, and its slots
// are forwarded all the same: stopping at the class would leave them naming
// the stubs.)
static int sweepOldRtEntry(Oop entry, int *) {
  ObjectHeader *h = hdr(entry);
  if (!isPermAddress(entry)) return 1;
  bool keep = false;
  if (isOldRef(h->classWord)) {
    if (isMarkedOldRef(h->classWord)) h->classWord = hdr(h->classWord)->dataPtr;
    keep = true;
  }
  uint32_t code = sizeCode(h);
  if (code > sizeCodeExtended || !h->dataPtr) return keep;
  if (isOldAddress(h->dataPtr)) return 1;
  if (!isPermAddress(h->dataPtr) || !hasPointers(h)) return keep;
  Oop *slots = slotsOf(h);
  for (uint32_t i = 0, n = slotCount(h); i < n; i++) {
    if (!isOldRef(slots[i])) continue;
    if (isMarkedOldRef(slots[i])) slots[i] = hdr(slots[i])->dataPtr;
    keep = true;
  }
  return keep;
}

void sweepOldRt(void) {
  if (oldRtOop) enumOopStack(&oldRtOop, sweepOldRtEntry, dropOldRtEntry);
}

// A perm object whose body lies in old space: its header takes the body's
// first word (the size word for code 2016) and that word names the header,
// so that the compactor finds the owner of the chunk it moves.
static int createBackPtr(Oop entry, int *) {
  ObjectHeader *h = hdr(entry);
  uint32_t code = sizeCode(h);
  if (!isPermAddress(entry) || code < 1 || code > sizeCodeExtended || !isOldAddress(h->dataPtr)) return 1;
  uint32_t *anchor = bodyOf(h) - (code == sizeCodeExtended ? 1 : 0);
  h->dataPtr = *anchor;
  *anchor = entry;
  return 1;
}

void scanOldRtCreatingBackPtrs(void) {
  if (oldRtOop) enumOopStack(&oldRtOop, createBackPtr, nullptr);
}

void updateOldRtPtrs(int forwarding) {
  if (!forwarding || !oldRtOop) return;
  if (isMarkedOldRef(oldRtOop)) oldRtOop = hdr(oldRtOop)->dataPtr;
  cacheOldRtOop();
  sweepOopStack(oldRtOop);
}

static Oop soughtEntry;
static int isSoughtOldRtEntry(Oop entry, int *stop) {
  if (entry == soughtEntry) *stop = 1;
  return 1;
}

int objReallyInOldRt(ObjectHeader *h) {
  if (!oldRtOop) return 1;
  soughtEntry = oopOf(h);
  int done, stop;
  uint32_t count = 0;
  incEnumOopStackNBL(&oldRtOop, isSoughtOldRtEntry, dropOldRtEntry, 0, noStepLimit, &done, &stop, &count);
  return stop;
}

void printOldRtUsageTo(FILE *stream) {
  if (!oldRtOop) {
    fputs("no oldRt", stream);
    return;
  }
  fprintf(stream, "\t%i total slots, %i used slots\n", (int)totalEntriesInOopStack(oldRtOop),
          (int)liveEntriesInOopStack(oldRtOop));
}

// ---- The store check.

int storeCheckNoFail(ObjectHeader *holder, Oop value) {
  if (isNewObj(holder) || isImmediate(value)) return 1;
  if (value < oldNewSpaceBoundary) return isInRt(holder) ? 1 : registerInRt(holder);
  if (currentIncGCState == incMarking && isMarked(holder) && !isMarked(hdr(value))) incMarkObj(hdr(value));
  if (isOldAddress(value) && isPermObj(holder) && !isInOldRt(holder)) return registerInOldRt(holder);
  return 1;
}

void rtOverflow(const char *sourcePath, int line) {
  reportFatal(nullptr, esFatal | ecRtOverflow, sourcePath, line);
}

void storeCheckOrDie(ObjectHeader *holder, Oop value, const char *sourcePath, int line) {
  if (!storeCheckNoFail(holder, value)) rtOverflow(sourcePath, line);
}

// ---- Start-up: the tables as the image saved them.

int initPermObj(ObjectHeader *h) {
  if (!(h->classWord & 1)) updateOopFunc(&h->classWord);
  updatePermDataPtrFunc(h);
  if (hasPointers(h) && h->dataPtr && sizeCode(h) <= sizeCodeExtended) {
    uint32_t n = slotCount(h);
    for (uint32_t i = 0; i < n; i++)
      if (!isImmediate(slotsOf(h)[i]) && slotsOf(h)[i]) updateOopFunc(&slotsOf(h)[i]);
  }
  return 1;
}

static bool isOldRtSegment(Oop o) { return oldRtOop && objIsOopStackSeg(oldRtOop, o); }

int initPermObjIfNotSystemObj(ObjectHeader *h) {
  Oop o = oopOf(h);
  if (o == sysOopRegistryOop || o == sysOop(rtOopX) || isOldRtSegment(o)) return 1;
  return initPermObj(h);
}

// An entry must name a header of an old or perm object table.
static void checkTableEntry(Oop entry) {
  if (!isHeapOop(entry) || isNewAddress(entry) || !addressInAnyOt(entry)) badOopInImage(reportedPath, __LINE__);
}

// The oldRt names perm objects only; an image written with policy promote or
// demote saved it with the former perm objects, which are old now.
static int permEntryOnly(Oop entry, int *) {
  checkTableEntry(entry);
  return isPermAddress(entry);
}

static int fixupOldRtEntry(Oop entry, int *) {
  initPermObjIfNotSystemObj(hdr(entry));
  return 1;
}

void initOldRt(int swap, int permFixup) {
  Oop slot = sysOop(oldRtOopX);
  oldRtOop = 0;
  if (slot == nilOop()) return;
  checkTableEntry(slot);
  oldRtOop = slot;
  initOopStack(swap, permFixup, oldRtOop);
  enumOopStack(&oldRtOop, permEntryOnly, dropOldRtEntry);
  if (permFixup) enumOopStack(&oldRtOop, fixupOldRtEntry, nullptr);
}

void initRt(int swap, int permFixup) {
  rt = {};
  rt.table = sysOop(rtOopX);
  checkTableEntry(rt.table);
  ObjectHeader *table = hdr(rt.table);
  if (permFixup && isPermObj(table)) initPermObj(table);
  if (!table->dataPtr || sizeCode(table) > sizeCodeExtended) badOopInImage(reportedPath, __LINE__);
  rt.base = table->dataPtr;
  rt.limit = rt.base + ((byteSize(table) + 3) & ~3u);
  for (rt.end = rt.base; rt.end < rt.limit; rt.end += 4) {
    Oop *slot = rtSlot(rt.end);
    if (swap) *slot = __builtin_bswap32(*slot);
    if (!*slot) break;
    updateOopFunc(slot);
    checkTableEntry(*slot);
    ObjectHeader *entry = hdr(*slot);
    if (permFixup && isPermObj(entry) && !isInOldRt(entry)) initPermObjIfNotSystemObj(entry);
  }
  setRtSoftLimit();
}

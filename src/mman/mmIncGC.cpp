// The incremental collector: old space marked, weak objects processed and
// old space swept in small steps that the image schedules (primitive 449).
//
// Design. A cycle runs 'r' (resting) -> 'm' (marking) -> 'n' (marked, a
// transient state within one step) -> 's' (sweeping) -> 'r'; from 'm' an
// overflow, a refused flush of new space, primitive 327 or blowAwayIncGC
// leads to 'a' (unmarking), which returns to 'r' once old space carries no
// mark. The work lists are four oop stacks in old space made for each cycle
// (the mark stack, the stack of large objects scanned 8192 slots at a time,
// the weak list and the ephemeron list), so a cycle needs no C memory and
// never more than old space can give; a segment that cannot be had sets the
// overflow flag and the cycle is undone.
//
// The marking invariant, kept between steps: a marked old object never
// refers to an unmarked old object unless it is on the mark stack, on the
// large stack or in hand, or is an ephemeron on the ephemeron list; a weak
// object's indexed slots are exempt (they are the weak phase's business).
// Perm objects count as marked; those the oldRt walk has not yet reached are
// exempt too. Everything that writes a reference into an old or perm object
// keeps the invariant: the store check marks an unmarked old value stored
// into a marked holder (storeCheck, chStOldObjInNonNew), the scavenger marks
// what it tenures for marked holders, and become, class changes and weakness
// changes rescan the objects they alter (the incGC* hooks below). New space
// and the stacks are not covered: marking ends with a flush of new space and
// a scan of the stacks, in the same call as the last step, so nothing runs
// in between that could hide an object.
//
// Old objects allocated while marking are born unmarked (the allocator marks
// only above a running sweep's cursor) and survive only if reachable at the
// end. The stacks' first segments are made before marking starts and are
// released before the sweep; segments added while marking are born marked.
#include "mman/mmIncGC.h"

#include <initializer_list>

#include "ext/exConvert.h"
#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "mman/mmCompact.h"
#include "mman/mmFinal.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "plat/platform.h"
#include "stack/lookup.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/nmZone.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/mman/mmIncGC";

char currentIncGCState = incResting;
uint64_t numIncGCs = 0;
uint64_t incGCAbortedCount = 0;
uint64_t incGCMarkStackOverflows = 0;
IncGCStats incGCStats = {};

namespace {

constexpr uint32_t largeScanBytes = 16388;  // scans at least this long go on the large stack
constexpr uint32_t largeChunkSlots = 8192;
constexpr uint32_t noLimit = 0xffffffff;

struct Cycle {
  Oop markStack, largeStack, weakList, ephemeronList;  // 0 outside a cycle
  Oop largeInHand;      // the large object being scanned, or 0
  uint32_t largeIndex;  // the slot its scan continues at
  bool overflow;
  bool deferEphemerons;
  bool oldRtWalkDone;
};

Cycle cy = {};

[[noreturn]] void fatal(const char *message, int line) {
  reportFatal(message, esFatal | esCauseVMBug, reportedPath, line);
}

inline bool isOldRef(Oop o) { return isHeapOop(o) && o && isOldAddress(o); }
inline bool isUnmarkedOld(Oop o) { return isOldRef(o) && !isMarked(hdr(o)); }

uint32_t objectBytes(const ObjectHeader *h) {
  uint32_t code = sizeCode(h);
  return code < sizeCodeExtended ? code : (h->dataPtr ? bodyOf(h)[-1] + 4 : 0);
}

// The slots a marker traces: a pointer object's body in new, old or perm
// space (bodies elsewhere hold no references).
uint32_t traceableSlots(const ObjectHeader *h) {
  if (!hasPointers(h) || !h->dataPtr || sizeCode(h) > sizeCodeExtended) return 0;
  return slotCount(h);
}

uint32_t namedSlotsOf(const ObjectHeader *h) {
  Oop cls = h->classWord;
  if (cls & 1) cls = registryClassOfWord(cls);
  if (!isHeapOop(cls) || !cls) return 0;
  return namedSlotsOfFormat(classFormat(cls));
}

// Slots that a scan covers: a weak object's named slots only.
uint32_t strongSlots(const ObjectHeader *h) {
  uint32_t n = traceableSlots(h);
  if (n && isWeak(h)) {
    uint32_t named = namedSlotsOf(h);
    if (named < n) n = named;
  }
  return n;
}

// An ephemeron whose key the marker has not reached yet waits while
// deferral is on.
bool ephemeronWaits(const ObjectHeader *h) {
  if (!isEphemeron(h) || !cy.deferEphemerons || !traceableSlots(h)) return false;
  Oop key = slotsOf(h)[0];
  return isHeapOop(key) && key && !isPermAddress(key) && (isNewAddress(key) || !isMarked(hdr(key)));
}

bool push(Oop *stack, Oop o) {
  if (!*stack || !pushOopStack(stack, o)) {
    cy.overflow = true;
    return false;
  }
  return true;
}

void listWeak(ObjectHeader *h) {
  if (!push(&cy.weakList, oopOf(h))) return;
  incGCStats.weakCount++;
  incGCStats.weakBytes += objectBytes(h);
}

void markSlots(const ObjectHeader *h, uint32_t from, uint32_t to) {
  const Oop *slots = slotsOf(h);
  for (uint32_t i = from; i < to; i++)
    if (isUnmarkedOld(slots[i])) incMarkObj(hdr(slots[i]));
}

void markClassOf(const ObjectHeader *h) {
  if (isUnmarkedOld(h->classWord)) incMarkObj(hdr(h->classWord));
}

void releaseStacks() {
  releaseOopStack(&cy.markStack);
  releaseOopStack(&cy.largeStack);
  releaseOopStack(&cy.weakList);
  releaseOopStack(&cy.ephemeronList);
  cy.largeInHand = 0;
  cy.largeIndex = 0;
}

void clearStats() { incGCStats = {}; }

// ---- Marking.

// A popped object: its class, then its slots or a place on a list.
void scanPopped(ObjectHeader *h, uint64_t *bytes) {
  if (!h->classWord) return;  // freed since it was pushed
  markClassOf(h);
  uint32_t n = traceableSlots(h);
  if (!n) return;
  if (isWeak(h)) {
    listWeak(h);
    n = strongSlots(h);
  } else if (ephemeronWaits(h)) {
    push(&cy.ephemeronList, oopOf(h));
    return;
  }
  if (n * 4 >= largeScanBytes) {
    push(&cy.largeStack, oopOf(h));
    return;
  }
  markSlots(h, 0, n);
  *bytes += objectBytes(h);
}

// One chunk of the large object in hand.
void scanLargeChunk(uint64_t *bytes) {
  ObjectHeader *h = hdr(cy.largeInHand);
  uint32_t n = h->classWord ? strongSlots(h) : 0;  // it may have shrunk or died meanwhile
  uint32_t from = cy.largeIndex < n ? cy.largeIndex : n;
  uint32_t to = n - from > largeChunkSlots ? from + largeChunkSlots : n;
  markSlots(h, from, to);
  *bytes += 4ull * (to - from);
  if (to < n) {
    cy.largeIndex = to;
  } else {
    cy.largeInHand = 0;
    cy.largeIndex = 0;
  }
}

int keepWaitingEphemeron(Oop entry, int *) {
  ObjectHeader *h = hdr(entry);
  if (h->classWord && ephemeronWaits(h)) return 1;
  push(&cy.markStack, entry);
  return 0;
}
void dropNothing(Oop) {}

int queueEphemeron(Oop entry, int *) {
  ObjectHeader *h = hdr(entry);
  if (h->classWord && isEphemeron(h)) addToEphemeronQueue(h);
  return 1;
}

// With both stacks empty: ephemerons whose keys are now reached go back on
// the mark stack; with deferral off every listed one is queued (when the
// queue has room for all) and traced. Answers whether anything was moved.
bool releaseEphemerons() {
  if (!cy.ephemeronList || !liveEntriesInOopStack(cy.ephemeronList)) return false;
  if (!cy.deferEphemerons) {
    uint32_t n = liveEntriesInOopStack(cy.ephemeronList);
    if (reserveOnEphemeronQueue(n)) enumOopStack(&cy.ephemeronList, queueEphemeron, dropNothing);
  }
  enumOopStack(&cy.ephemeronList, keepWaitingEphemeron, dropNothing);
  return cy.overflow || liveEntriesInOopStack(cy.markStack) != 0;
}

// Processes up to count objects or budget bytes; sets done when every list
// is exhausted. Answers the objects processed.
uint32_t incMarkStep(int serve, uint32_t count, uint32_t budget, bool *done) {
  *done = false;
  uint32_t processed = 0;
  uint64_t bytes = 0;
  for (;;) {
    if (cy.overflow) break;
    if (serve && anyAsyncRequests()) {
      handleAsyncRequests();
      if (isRequested(reqProcessSwitch)) break;
    }
    if (processed >= count || (budget != noLimit && bytes >= budget)) break;
    if (Oop o = popOopStack(&cy.markStack)) {
      scanPopped(hdr(o), &bytes);
      processed++;
      continue;
    }
    if (!cy.largeInHand) {
      cy.largeInHand = popOopStack(&cy.largeStack);
      cy.largeIndex = 0;
    }
    if (cy.largeInHand) {
      scanLargeChunk(&bytes);
      processed++;
      continue;
    }
    if (releaseEphemerons()) continue;
    *done = true;
    break;
  }
  incGCStats.markCount += processed;
  incGCStats.markBytes += bytes;
  return processed;
}

void incMarkStackOop(Oop o) {
  if (!isOldRef(o)) return;
  // A stack word that looks old need not be a header (C code may leave
  // addresses on a page): only a header in use is marked.
  OldSegment *s = addressInOldOt(o);
  if (!s || o <= s->tableLowMark || o > s->highestHeader || (s->highestHeader - o) % headerBytes) return;
  ObjectHeader *h = hdr(o);
  if (h->classWord && !isMarked(h)) incMarkObj(h);
}

// Marks what a perm object refers to (its class and its slots).
void markPermRefs(ObjectHeader *h) {
  markClassOf(h);
  markSlots(h, 0, traceableSlots(h));
}

bool abortCycle() {
  undoIncMark(0, 0);
  return false;
}

// Marking is complete: the lists are released, the code whose literals died
// is freed, and the sweep is prepared.
void finishMarking() {
  // The rt's table is the engine's: the image may have taken it out of its
  // registry slot during the cycle, and the sweep must not free it.
  if (rt.table) hdr(rt.table)->flags |= fMarked;
  releaseOopStack(&cy.markStack);
  releaseOopStack(&cy.largeStack);
  releaseOopStack(&cy.ephemeronList);
  cy.largeInHand = 0;
  markNMethodsWithMarkedObjs();
  unlinkAndFreeUnmarkedNMethods();
  // Cached lookups may name classes that are about to be freed.
  clearMCache();
  skipPermCompactRt();
  saveOtBaseAfterIncMark();
  currentIncGCState = incMarked;
}

int startCycle() {
  cy.overflow = false;
  clearStats();
  Oop *stacks[] = {&cy.markStack, &cy.largeStack, &cy.weakList, &cy.ephemeronList};
  for (Oop *s : stacks) *s = createOopStack();
  for (Oop *s : stacks)
    if (!*s) {
      releaseStacks();
      prepareToUnmarkOldSpace();
      cy.oldRtWalkDone = true;
      currentIncGCState = incAborting;
      return 0;
    }
  cy.largeInHand = 0;
  cy.largeIndex = 0;
  cy.deferEphemerons = true;
  prepareOldRtForIncMark();
  cy.oldRtWalkDone = false;
  currentIncGCState = incMarking;
  ObjectHeader *registry = hdr(sysOopRegistryOop);
  if (isPermObj(registry))
    markPermRefs(registry);
  else if (!isMarked(registry))
    incMarkObj(registry);
  markClassOf(hdr(cy.markStack));
  return 1;
}

uint32_t minus(uint32_t limit, uint32_t used) {
  if (limit == noLimit) return noLimit;
  return used >= limit ? 0 : limit - used;
}

// Marking goes on until the lists are exhausted; then, when the call has
// time left (serve is 0, or less than a third of its count was used), new
// space is flushed and the stacks scanned, and a last unbounded step with
// ephemeron deferral off completes the marking. Answers 1 when it did.
int markStepOrFinish(int serve, uint32_t count, uint32_t budget) {
  uint32_t used = 0;
  if (!cy.oldRtWalkDone) {
    int walkDone = 0, stop = 0;
    used = !serve && count == noLimit && budget == noLimit
               ? incMarkOldRtEntriesNBL(noLimit, &walkDone, &stop)
               : incMarkOldRtEntries(serve, count, budget, &walkDone, &stop);
    if (cy.overflow) return abortCycle();
    if (!walkDone) return 0;
    cy.oldRtWalkDone = true;
    ObjectHeader *queue = finalQueueObject();
    if (queue && isPermObj(queue)) listWeak(queue);
  }
  bool done;
  used += incMarkStep(serve, minus(count, used), budget, &done);
  if (cy.overflow) return abortCycle();
  if (!done || (serve && 3ull * used >= count)) return 0;
  if (!flushNewSpace()) return abortCycle();
  stackEnumerateOopsForGC(incMarkStackOop);
  incMarkStep(serve, minus(count, used), budget, &done);
  if (cy.overflow) return abortCycle();
  if (!done) return 0;
  cy.deferEphemerons = false;
  incMarkStep(0, noLimit, noLimit, &done);
  if (cy.overflow) return abortCycle();
  finishMarking();
  return 1;
}

// The weak phase: the indexed slots of every listed weak object that refer
// to unmarked old objects take the tombstone.
void weakPhase() {
  Oop tombstone = sysOop(weakTombstoneOopX);
  while (Oop o = popOopStack(&cy.weakList)) {
    ObjectHeader *h = hdr(o);
    if (!h->classWord || !isWeak(h)) continue;
    uint32_t n = traceableSlots(h), named = namedSlotsOf(h);
    bool lost = false;
    for (uint32_t i = named; i < n; i++) {
      if (!isUnmarkedOld(slotsOf(h)[i])) continue;
      storeSlot(h, i, tombstone, reportedPath, __LINE__);
      lost = true;
    }
    if (lost) addToFinalQueue(h);
    incGCStats.weakNilCount++;
    incGCStats.weakNilBytes += 4ull * (n > named ? n - named : 0);
  }
  releaseOopStack(&cy.weakList);
  signalFinalizationSemaphoreIfRequired();
  currentIncGCState = incSweeping;
}

int sweepStep(int serve, uint32_t count, uint32_t budget) {
  if (!incSweepOldSpace(serve, count, budget)) return 0;
  numIncGCs++;
  shrinkRt();
  shrinkOldRt();
  shrinkSysOopRegistry();
  currentIncGCState = incResting;
  return 1;
}

// ---- Rescans.

bool onList(Oop list, Oop o) { return list && oopOnOopStack(o, list); }

Oop removedEntry;
int keepOtherEntries(Oop entry, int *) { return entry != removedEntry; }

// A marked old object (or a perm one) whose contents or kind changed: what
// it now refers to is marked, and it is listed by its new kind.
void incRescanMarkedObject(ObjectHeader *h, bool wasWeak, bool wasEphemeron) {
  markClassOf(h);
  uint32_t n = strongSlots(h);
  if (ephemeronWaits(h)) n = 0;
  if (n * 4 >= largeScanBytes && !isPermObj(h)) {
    if (cy.largeInHand == oopOf(h))
      cy.largeIndex = 0;
    else if (!onList(cy.largeStack, oopOf(h)))
      push(&cy.largeStack, oopOf(h));
  } else {
    markSlots(h, 0, n);
  }
  if (isWeak(h) && !wasWeak) {
    listWeak(h);
  } else if (isEphemeron(h)) {
    if (!onList(cy.markStack, oopOf(h)) && !onList(cy.ephemeronList, oopOf(h))) push(&cy.ephemeronList, oopOf(h));
  } else if (wasEphemeron && cy.ephemeronList) {
    removedEntry = oopOf(h);
    enumOopStack(&cy.ephemeronList, keepOtherEntries, dropNothing);
  }
}

bool needsRescan(ObjectHeader *h) { return !isNewObj(h) && (isMarked(h) || isPermObj(h)); }

void rescanIfMarking(ObjectHeader *h, bool wasWeak, bool wasEphemeron) {
  if (currentIncGCState != incMarking || !needsRescan(h)) return;
  if (!cy.markStack) {
    // No cycle's lists (a state set by hand): mark what it refers to.
    markClassOf(h);
    markSlots(h, 0, strongSlots(h));
    return;
  }
  incRescanMarkedObject(h, wasWeak, wasEphemeron);
}

}  // namespace

extern "C" {

int isIncGCStackSeg(Oop o) {
  for (Oop top : {cy.markStack, cy.largeStack, cy.weakList, cy.ephemeronList})
    if (top && objIsOopStackSeg(top, o)) return 1;
  return 0;
}

void incMarkObj(ObjectHeader *h) {
  h->flags |= fMarked;
  if (!cy.markStack) return;  // no cycle: the mark is all there is to do
  if (traceableSlots(h) || scavengeInProgress) {
    push(&cy.markStack, oopOf(h));
    return;
  }
  incGCStats.markCount++;
  incGCStats.markBytes += objectBytes(h);
  markClassOf(h);
}

int incMarkPermObjRefs(Oop entry, int *) {
  ObjectHeader *p = hdr(entry);
  bool refersOld = false;
  if (isOldRef(p->classWord)) {
    refersOld = true;
    markClassOf(p);
  }
  uint32_t code = sizeCode(p);
  if (code >= 1 && code <= sizeCodeExtended && p->dataPtr >= oldPermSpaceBoundary) refersOld = true;
  uint32_t n = traceableSlots(p), scanned = n;
  if (n) {
    if (isWeak(p)) {
      listWeak(p);
      scanned = strongSlots(p);
    } else if (ephemeronWaits(p)) {
      push(&cy.ephemeronList, entry);
      scanned = 0;
    }
    const Oop *slots = slotsOf(p);
    for (uint32_t i = 0; i < n; i++) {
      if (!isOldRef(slots[i])) continue;
      refersOld = true;
      if (i < scanned && !isMarked(hdr(slots[i]))) incMarkObj(hdr(slots[i]));
    }
  }
  return refersOld;
}

void addToIncWeakListFunc(ObjectHeader *weak) {
  if (currentIncGCState == incMarking && cy.weakList) listWeak(weak);
}

int incMarkSweep(int serve, uint32_t count, uint32_t budget) {
  switch (currentIncGCState) {
    case incResting:
      if (!startCycle()) return 0;
      [[fallthrough]];
    case incMarking:
      if (!markStepOrFinish(serve, count, budget)) return 0;
      [[fallthrough]];
    case incMarked:
      weakPhase();
      return 0;
    case incSweeping:
      return sweepStep(serve, count, budget);
    case incAborting:
      undoIncMark(serve, count);
      return 0;
    default:
      fatal("incMarkSweep: incremental GC in unknown state", __LINE__);
  }
}

int undoIncMark(int serve, uint32_t count) {
  if (currentIncGCState != incAborting) {
    if (currentIncGCState != incMarking) fatal("undoIncMark: incremental GC in wrong state", __LINE__);
    releaseStacks();
    prepareToUnmarkOldSpace();
    cy.oldRtWalkDone = true;
    currentIncGCState = incAborting;
  }
  if (!incUnmarkOldSpace(serve, count)) return 0;
  currentIncGCState = incResting;
  return 1;
}

void blowAwayIncGC(void) {
  char state = currentIncGCState;
  if (state != incResting) {
    incGCAbortedCount++;
    switch (state) {
      case incAborting:
      case incMarking:
        if (!undoIncMark(0, noLimit)) fatal("blowAwayIncGC: undoIncMark failed", __LINE__);
        break;
      case incMarked:
      case incSweeping:
        for (;;) {
          char before = currentIncGCState;
          if (incMarkSweep(0, noLimit, noLimit)) break;
          if (currentIncGCState == before) fatal("blowAwayIncGC: incMarkSweep failed", __LINE__);
        }
        break;
      default:
        fatal("blowAwayIncGC: incremental GC in unknown state", __LINE__);
    }
  }
  clearStats();
  resetIncSweepCounts();
  resetIncUnmarkCounts();
  resetFragmentationCounts();
}

void incGCOtEntriesSwapped(ObjectHeader *a, ObjectHeader *b) {
  // The kinds moved with the contents: each header was what the other is now.
  bool aWasWeak = isWeak(b), aWasEphemeron = isEphemeron(b);
  bool bWasWeak = isWeak(a), bWasEphemeron = isEphemeron(a);
  rescanIfMarking(a, aWasWeak, aWasEphemeron);
  rescanIfMarking(b, bWasWeak, bWasEphemeron);
}

void incGCObjClassChanged(ObjectHeader *h, int wasWeak, int wasEphemeron) {
  rescanIfMarking(h, wasWeak, wasEphemeron);
}

// The flag is the bit's new value; the old kind follows from it.
void incGCObjWeaknessChanged(ObjectHeader *h, int flag) { rescanIfMarking(h, !flag, isEphemeron(h)); }

void incGCObjEphemeronnessChanged(ObjectHeader *h, int flag) { rescanIfMarking(h, isWeak(h), !flag); }

void chStOldObjInNonNew(ObjectHeader *holder, Oop, Oop value) {
  if (!isOldRef(value)) return;
  if (currentIncGCState == incMarking && isMarked(holder) && !isMarked(hdr(value))) incMarkObj(hdr(value));
  if (isPermObj(holder) && !isInOldRt(holder) && !registerInOldRt(holder)) rtOverflow(reportedPath, __LINE__);
}

void printIGCUsageTo(FILE *stream) {
  fprintf(stream, "IGCs: %llu, mark stack overflows: %llu, aborts: %llu\n", (unsigned long long)numIncGCs,
          (unsigned long long)incGCMarkStackOverflows, (unsigned long long)incGCAbortedCount);
}

void resetIncGC(void) {
  cy = {};
  currentIncGCState = incResting;
  clearStats();
}

void incGCPendingEntries(void (*visit)(Oop entry)) {
  for (Oop list : {cy.markStack, cy.largeStack, cy.ephemeronList}) {
    if (!list) continue;
    Oop s = list;
    do {
      OopStackSeg *seg = oopStackSeg(s);
      for (uint32_t i = 0; i < seg->count; i++) visit(seg->entries[i]);
      s = seg->next;
    } while (s != list);
  }
  if (cy.largeInHand) visit(cy.largeInHand);
}

int incGCOldRtWalkDone(void) { return cy.oldRtWalkDone; }

}  // extern "C"

// ---- Primitives.

namespace {

// A step bound: an integer (a negative one is as good as none) or nil.
bool boundArgument(Oop o, uint32_t *bound) {
  if (o == nilOop()) {
    *bound = noLimit;
    return true;
  }
  int32_t signedValue;
  if (oopToSq32(o, &signedValue)) {
    *bound = (uint32_t)signedValue;
    return true;
  }
  return oopToQ32(o, bound) != 0;
}

Oop primIncrementalCollect(Oop receiver, Oop serveOop, Oop countOop, Oop budgetOop) {
  uint32_t count, budget;
  if ((serveOop != trueOop() && serveOop != falseOop()) || !boundArgument(countOop, &count) ||
      !boundArgument(budgetOop, &budget))
    return failPrimitive(PrimitiveErrorCodes(pfBadArgument));
  commitPrimitive(receiver);
  uint64_t start = pdMicrosecondClock();
  char before = currentIncGCState;
  if (serveOop == trueOop()) {
    incMarkSweep(1, count, budget);
  } else {
    pdStartLongComp(10000);
    incMarkSweep(0, count, budget);
    pdFinishLongComp();
  }
  if (currentIncGCState == incAborting && before != incAborting) incGCMarkStackOverflows++;
  uint64_t elapsed = pdMicrosecondClock() - start;
  Oop answer = cUnsignedToOop((uint32_t)elapsed, (uint32_t)(elapsed >> 32));
  if (!answer) answer = smallIntegerOop(smallIntegerMax);
  return commitPrimitiveAndHandleRequests(answer);
}

Oop primAbortIncrementalMark(Oop receiver) {
  if (currentIncGCState != incMarking) return failPrimitive(PrimitiveErrorCodes(pfGeneric));
  undoIncMark(0, 0);
  incGCAbortedCount++;
  return receiver;
}

}  // namespace

void initIncGCPrims(void) {
  addCPrimitive(327, primAbortIncrementalMark, 0);
  addCPrimitive(449, primIncrementalCollect, 3);
  addToIncWeakListHook = addToIncWeakListFunc;
}

// The scavenger: Cheney's copying collection of new space.
//
// Every live object of eden and past space is copied into future space or
// tenured into old space; then the survivor spaces exchange and eden is
// empty. The roots are the rt and the stacks only: old and perm space are
// never scanned, which is what the rt is for. Future space is its own scan
// queue (objects between the scan point and its top still have to be
// scanned), and the rt doubles as the list of tenured objects still to scan,
// since tenuring enters an object in the rt.
//
// Forwarding: the first word of a copied object's old header holds the new
// address tagged 2 (the body lay right after the header, so the new header
// tells its size to walks over the dead copy) or 1 (the body lies elsewhere).
// Once forwarded, an old header is garbage except that word, so the weak
// list and the ephemeron list are threaded through the old headers' flags
// words; no memory is taken for them.
//
// The rt during a scavenge is partitioned by two cursors:
//   [base, scan)    entries put aside: weak objects (only their strong part
//                   is traced) and ephemerons whose key is not reached yet
//                   (not traced), dealt with after the closure;
//   [scan, count)   entries processed and kept;
//   [count, end)    entries still to process, tenured objects among them.
// Every removal keeps the partition (removeRtEntry), so that no entry still
// to process is ever moved below count.
//
// Invariant after every scavenge: eden and future space are empty, and no
// reference anywhere points into the former eden or past space.
#include "mman/mmScavenge.h"

#include <initializer_list>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmMemPolicy.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmSignal.h"
#include "stack/contexts.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"

static const char reportedPath[] = "src/mman/mmScavenge";

int scavengeInProgress = 0;
int tenureToShrinkRememberedTable = 0;
uint64_t numScavenges = 0;
int scavengeSemaphoreX = -1;
uint32_t tenureThresholdWords = platformTenureThresholdWords;
void (*scavengeCopyAndForward)(ObjectHeader *h) = nullptr;
void (*scavengeCompactHook)(void) = nullptr;
void (*nmUpdateNewRefsHook)(void) = nullptr;
void (*addToIncWeakListHook)(ObjectHeader *weak) = nullptr;

namespace {

using TenurePredicate = bool (*)(ObjectHeader *h);

// The 3-bit reference counter that a scavenge shrinking the rt keeps in
// flags bits 29, 28 and 15 of new objects (bits with no other use there).
constexpr uint32_t counterBits = fMarked | fInRt | fInOldRt;
constexpr uint32_t counterPatterns[8] = {0,          0x8000,     0x10000000, 0x10008000,
                                         0x20000000, 0x20008000, 0x30000000, 0x30008000};
static_assert(counterBits == counterPatterns[7]);

enum RtPass { rtAll, rtMarkedOnly, rtSkipMarked };

struct Scavenge {
  TenurePredicate predicate;
  bool strong;           // weak objects and ephemerons traced like any other
  bool deferEphemerons;  // ephemerons with unreached keys wait (until the last ephemeron round)
  RtPass pass;           // how the closure treats marked rt entries
  uint32_t boundary;     // past-space objects below it are tenured; 0: none
  uint32_t scanPoint;    // the next future-space object to scan
  uint32_t weakList;     // old headers of copied weak objects
  uint32_t ephemeronHead, ephemeronTail;  // old headers of copied ephemerons whose key was not reached
  uint32_t largeQuota, largeTenured;      // words of large bodies to tenure, and tenured so far
  uint32_t shrinkBoundary, shrinkThreshold;
  Oop soughtA, soughtB;
};

Scavenge sv;

// ---- Addresses and references.

inline bool inFuture(uint32_t a) { return a >= futureSpace.start && a < futureSpace.end; }
inline bool isForwarded(const ObjectHeader *h) { return (h->dataPtr & 3) != 0; }
inline Oop forwardee(const ObjectHeader *h) { return h->dataPtr & ~3u; }
// A reference to an object of eden or past space, the spaces being emptied.
inline bool isFromSpaceRef(Oop o) { return isNewOop(o) && !inFuture(o); }
// The object lives on, and where: the reference itself unless it is a
// forwarded from-space object.
inline bool isReached(Oop o) { return !isFromSpaceRef(o) || isForwarded(hdr(o)); }

bool hasInlineBody(const ObjectHeader *h) {
  uint32_t code = sizeCode(h), a = oopOf(h);
  return (code < sizeCodeExtended && h->dataPtr == a + headerBytes) ||
         (code == sizeCodeExtended && h->dataPtr == a + headerBytes + 4);
}
inline bool hasForeignBody(const ObjectHeader *h) { return sizeCode(h) > sizeCodeExtended; }
inline bool hasLargeBody(const ObjectHeader *h) { return sizeCode(h) == sizeCodeLarge; }
// Pointer slots that a collector may trace.
inline uint32_t traceableSlots(const ObjectHeader *h) {
  return hasPointers(h) && !hasForeignBody(h) && h->dataPtr ? slotCount(h) : 0;
}
// The named (strong) slots of a weak object, from its class's format.
uint32_t namedSlots(const ObjectHeader *h) {
  uint32_t named = namedSlotsOfFormat(classFormat(classOf(oopOf(h))));
  uint32_t n = traceableSlots(h);
  return named < n ? named : n;
}
inline Oop ephemeronKey(const ObjectHeader *h) { return traceableSlots(h) ? slotsOf(h)[0] : nilOop(); }
inline bool keyUnreached(const ObjectHeader *h) { return !isReached(ephemeronKey(h)); }

inline bool belowBoundary(const ObjectHeader *h, uint32_t boundary) {
  uint32_t a = oopOf(h);
  return boundary && a >= pastSpace.start && a < boundary && !hasLargeBody(h);
}

[[noreturn]] void scavengeFailed(const char *message, int line);
void copyAndForwardFromStacks(ObjectHeader *h);
bool growForTenure(ObjectHeader *h);

// ---- Copying and tenuring.

void pushWeak(ObjectHeader *old) {
  old->flags = sv.weakList;
  sv.weakList = oopOf(old);
}

void appendEphemeron(ObjectHeader *old) {
  old->flags = 0;
  if (sv.ephemeronTail)
    hdr(sv.ephemeronTail)->flags = oopOf(old);
  else
    sv.ephemeronHead = oopOf(old);
  sv.ephemeronTail = oopOf(old);
}

// The copy in future space (header, size word, body; only the header for a
// large or fixed body), or null when it does not fit.
ObjectHeader *copyToFutureSpace(ObjectHeader *h) {
  uint32_t top = futureSpace.top;
  ObjectHeader *n = hdr(top);
  if (hasForeignBody(h)) {
    if ((uint64_t)top + headerBytes > futureSpace.end) return nullptr;
    n->dataPtr = h->dataPtr;
    futureSpace.top = top + headerBytes;
  } else {
    uint32_t bytes = byteSize(h);
    bool extended = sizeCode(h) == sizeCodeExtended;
    uint32_t body = top + headerBytes + (extended ? 4 : 0);
    uint64_t next = (uint64_t)body + 4ull * wordsForBytes(bytes);
    if (next > futureSpace.end) return nullptr;
    const uint32_t *from = bodyOf(h);
    n->dataPtr = body;
    if (extended) bodyOf(n)[-1] = bytes;
    uint32_t *to = bodyOf(n);
    for (uint32_t i = 0, words = wordsForBytes(bytes); i < words; i++) to[i] = from[i];
    futureSpace.top = (uint32_t)next;
  }
  n->classWord = h->classWord;
  n->flags = h->flags & ~counterBits;
  if (!sv.strong && hasPointers(n)) {
    if (isWeak(n))
      pushWeak(h);
    else if (isEphemeron(n) && keyUnreached(n))
      appendEphemeron(h);
  }
  return n;
}

// Gives back an old pointer object made for tenuring that the rt cannot
// take: its body to the free lists, its header to the free headers (or, when
// it is in the rt already, as an empty ByteArray).
void undoTenure(ObjectHeader *n, uint32_t bytes) {
  uint32_t *block = bodyOf(n) - (sizeCode(n) == sizeCodeExtended ? 1 : 0);
  freeOldData(block, bodyBlockWords(bytes));
  n->dataPtr = 0;
  n->flags = withSizeCode(n->flags, 0);
  freeOldHeader(n);
}

// The object in old space (its body copied, or a large or fixed body handed
// over), entered in the rt when the scavenge still has to scan it; null when
// old space or the rt refuses.
ObjectHeader *tenureObject(ObjectHeader *h, bool mark) {
  uint32_t flags = h->flags & fCallerBits & ~counterBits;
  Oop cls = h->classWord;
  bool foreign = hasForeignBody(h);
  uint32_t bytes = foreign ? 0 : byteSize(h);
  ObjectHeader *n = allocInOldSpace(cls, 0, bytes, flags, noFill, 1);
  if (!n) return nullptr;
  if (foreign) {
    n->dataPtr = h->dataPtr;
    n->flags = withSizeCode(n->flags, sizeCode(h));
  } else {
    const uint32_t *from = bodyOf(h);
    uint32_t *to = bodyOf(n);
    for (uint32_t i = 0, words = wordsForBytes(bytes); i < words; i++) to[i] = from[i];
  }
  // (allocInOldSpace has already entered an object whose class is new.)
  if (hasPointers(n) && bytes && !registerInRt(n)) {
    undoTenure(n, bytes);
    return nullptr;
  }
  if (mark) incMarkObj(n);
  return n;
}

// ---- Tenure predicates.

bool alwaysTenure(ObjectHeader *) { return true; }

bool largeBodyTenurePredicate(ObjectHeader *h) {
  if (!hasLargeBody(h) || sv.largeTenured >= sv.largeQuota) return false;
  sv.largeTenured += wordsForBytes(byteSize(h));
  return true;
}

uint32_t counterOf(const ObjectHeader *h) {
  uint32_t f = h->flags;
  return ((f >> 29) & 1) * 4 + ((f >> 28) & 1) * 2 + ((f >> 15) & 1);
}

void countReference(Oop o) {
  if (!isFromSpaceRef(o)) return;
  ObjectHeader *h = hdr(o);
  uint32_t c = counterOf(h);
  if (c < 7) h->flags = (h->flags & ~counterBits) | counterPatterns[c + 1];
}

uint32_t smallestCounter(const ObjectHeader *entry) {
  uint32_t m = 7;
  if (isFromSpaceRef(entry->classWord) && counterOf(hdr(entry->classWord)) < m) m = counterOf(hdr(entry->classWord));
  for (uint32_t i = 0, n = traceableSlots(entry); i < n; i++) {
    Oop o = slotsOf(entry)[i];
    if (isFromSpaceRef(o) && counterOf(hdr(o)) < m) m = counterOf(hdr(o));
  }
  return m;
}

Oop &rtEntry(uint32_t i) { return ((Oop *)(uintptr_t)rt.base)[i]; }
inline uint32_t rtSize() { return (rt.end - rt.base) / 4; }
inline uint32_t scanIndex() { return (rt.scan - rt.base) / 4; }

bool rtShrinkTenurePredicate(ObjectHeader *h) {
  uint32_t bits = h->flags & counterBits;
  if (bits) h->flags &= ~counterBits;
  return bits >= sv.shrinkThreshold || belowBoundary(h, sv.shrinkBoundary);
}

// Counts the references from the rt to each new object, and tenures the
// objects counted most often: about half of the entries then no longer
// refer to new space.
void prepareRtShrink() {
  uint32_t entries = rtSize();
  for (uint32_t i = 0; i < entries; i++) {
    ObjectHeader *e = hdr(rtEntry(i));
    countReference(e->classWord);
    for (uint32_t k = 0, n = traceableSlots(e); k < n; k++) countReference(slotsOf(e)[k]);
  }
  uint32_t histogram[8] = {};
  for (uint32_t i = 0; i < entries; i++) histogram[smallestCounter(hdr(rtEntry(i)))]++;
  uint32_t half = entries / 2, sum = 0, k = 7;
  while (half && sum < half && k > 0) sum += histogram[k--];
  sv.shrinkThreshold = counterPatterns[k];
  tenureToShrinkRememberedTable = 0;
  sv.shrinkBoundary = sv.boundary;
  sv.boundary = 0;
}

// Matches the sought oop by its address before and after this scavenge.
bool isSought(Oop value, Oop sought) {
  if (value == sought) return true;
  return isFromSpaceRef(sought) && isForwarded(hdr(sought)) && value == forwardee(hdr(sought));
}

bool isOneOfSoughtObjects(ObjectHeader *h) { return oopOf(h) == sv.soughtA || oopOf(h) == sv.soughtB; }

bool containsSoughtOop(ObjectHeader *h) {
  if (!hasPointers(h)) return false;
  uint32_t n = traceableSlots(h);
  if (h->classWord & 1) {
    for (uint32_t i = 0; i < n; i++)
      if (isSought(contextInstVarNoReify(oopOf(h), i), sv.soughtA)) return true;
    return false;
  }
  for (uint32_t i = 0; i < n; i++)
    if (isSought(slotsOf(h)[i], sv.soughtA)) return true;
  return false;
}

bool isInstanceOfSoughtClass(ObjectHeader *h) { return isSought(h->classWord, sv.soughtA); }

// ---- Forwarding.

uint32_t forwardingTag(const ObjectHeader *h) { return hasInlineBody(h) ? 2 : 1; }

// The reference after this scavenge: a from-space object is copied or
// tenured first when it has not been yet.
Oop forwardRef(Oop o, bool mark, bool mustTenure) {
  if (!isFromSpaceRef(o)) return o;
  ObjectHeader *h = hdr(o);
  uint32_t word = isForwarded(h) ? h->dataPtr : copyAndForward(h, mark, mustTenure);
  return word & ~3u;
}

// Forwards the first n slots; answers whether any now refers to new space,
// and notes in becameOld whether a referent was tenured. The body is read
// afresh for every slot: tenuring a referent may compact old space, which
// moves an old holder's body.
bool scavengeSlots(ObjectHeader *h, uint32_t n, bool mark, bool *becameOld) {
  bool anyNew = false;
  for (uint32_t i = 0; i < n; i++) {
    Oop o = slotsOf(h)[i];
    if (!isNewOop(o)) continue;
    Oop f = forwardRef(o, mark, false);
    slotsOf(h)[i] = f;
    if (isNewAddress(f))
      anyNew = true;
    else
      *becameOld = true;
  }
  return anyNew;
}

// An old or perm object's class and first n slots; answers whether it still
// refers to new space. A perm object that now refers to a tenured object
// enters the oldRt.
bool scavengeReferents(ObjectHeader *h, uint32_t n, bool mark, const char *failure, int line) {
  bool anyNew = false, becameOld = false;
  if (isNewOop(h->classWord)) {
    Oop cls = forwardRef(h->classWord, mark, true);
    h->classWord = cls;
    if (isNewAddress(cls))
      anyNew = true;
    else
      becameOld = true;
  }
  uint32_t slots = traceableSlots(h);
  if (n > slots) n = slots;
  if (n && scavengeSlots(h, n, mark, &becameOld)) anyNew = true;
  if (becameOld && isPermObj(h) && !isInOldRt(h) && !registerInOldRt(h)) scavengeFailed(failure, line);
  return anyNew;
}

constexpr const char *referentsFailure = "Cannot grow oldRt while scavenging referents.";
constexpr const char *referentsFailureAlt = "Cannot grow oldRt while scavenging referents (alt).";

// A future-space object in full: its class (tenured) and every slot.
void scanInFull(ObjectHeader *h, bool mark) {
  if (isFromSpaceRef(h->classWord)) h->classWord = forwardRef(h->classWord, mark, true);
  bool becameOld = false;
  scavengeSlots(h, traceableSlots(h), mark, &becameOld);
}

// ---- The rt.

void putAside(uint32_t i) {
  uint32_t s = scanIndex();
  Oop entry = rtEntry(i);
  rtEntry(i) = rtEntry(s);
  rtEntry(s) = entry;
  rt.scan += 4;
}

// A put-aside entry rejoins the processed entries.
void returnFromAside(uint32_t i) {
  uint32_t s = scanIndex() - 1;
  Oop entry = rtEntry(i);
  rtEntry(i) = rtEntry(s);
  rtEntry(s) = entry;
  rt.scan -= 4;
}

// Drops entry i, keeping the three parts of the rt in place: the hole moves
// up through them, each part giving its last entry to fill it.
void removeRtEntry(uint32_t i) {
  hdr(rtEntry(i))->flags &= ~fInRt;
  uint32_t hole = i;
  if (hole < scanIndex()) {
    rtEntry(hole) = rtEntry(scanIndex() - 1);
    rt.scan -= 4;
    hole = scanIndex();
  }
  if (hole < rt.count) {
    rtEntry(hole) = rtEntry(rt.count - 1);
    hole = --rt.count;
  }
  rtEntry(hole) = rtEntry(rtSize() - 1);
  rt.end -= 4;
}

void scavengeRtFrom(uint32_t from, RtPass pass, bool mark) {
  rt.count = from;
  while (rt.count < rtSize()) {
    uint32_t i = rt.count;
    ObjectHeader *h = hdr(rtEntry(i));
    if ((pass == rtSkipMarked && isMarked(h)) || (pass == rtMarkedOnly && !isMarked(h))) {
      rt.count++;
      continue;
    }
    if (!sv.strong && isWeak(h)) {
      scavengeReferents(h, namedSlots(h), mark, referentsFailure, __LINE__);
      putAside(i);
      rt.count++;
      continue;
    }
    if (!sv.strong && sv.deferEphemerons && pass != rtMarkedOnly && isEphemeron(h) && keyUnreached(h)) {
      putAside(i);
      rt.count++;
      continue;
    }
    if (scavengeReferents(h, traceableSlots(h), mark, referentsFailure, __LINE__))
      rt.count++;
    else
      removeRtEntry(i);
  }
}

// ---- Future space.

uint32_t nextInFuture(const ObjectHeader *h) {
  if (hasForeignBody(h)) return oopOf(h) + headerBytes;
  return h->dataPtr + 4 * wordsForBytes(byteSize(h));
}

uint32_t scanFutureSpace(uint32_t from, bool mark) {
  uint32_t a = from;
  while (a < futureSpace.top) {
    ObjectHeader *h = hdr(a);
    if (isFromSpaceRef(h->classWord)) h->classWord = forwardRef(h->classWord, mark, true);
    uint32_t n = traceableSlots(h);
    if (n && !sv.strong) {
      if (isWeak(h))
        n = namedSlots(h);
      else if (sv.deferEphemerons && isEphemeron(h) && keyUnreached(h))
        n = 0;
    }
    bool becameOld = false;
    if (n) scavengeSlots(h, n, mark, &becameOld);
    a = nextInFuture(h);
  }
  return a;
}

// The rt and future space until neither has anything left to scan.
void closure(uint32_t from, RtPass pass, bool mark) {
  do {
    scavengeRtFrom(from, pass, mark);
    from = rtSize();
    if (sv.scanPoint < futureSpace.top) sv.scanPoint = scanFutureSpace(sv.scanPoint, mark);
  } while (rtSize() != from || sv.scanPoint < futureSpace.top);
}

// ---- Weak objects and ephemerons.

void finalQueueToRt() {
  ObjectHeader *q = finalQueueObject();
  if (!q) return;
  if (isPermObj(q) && !isInOldRt(q) && !registerInOldRt(q)) scavengeFailed("Cannot add final queue to oldRt.", __LINE__);
  if (isInRt(q)) return;
  if (!registerInRt(q)) scavengeFailed("Cannot add final queue to rt.", __LINE__);
  // Appended and already scanned (it referred to nothing new): move it to
  // the processed entries, then aside.
  uint32_t last = rtSize() - 1;
  if (rt.count == last) rt.count++;
  putAside(last);
}

template <typename Visit>
void forEachListedEphemeron(Visit visit) {
  for (uint32_t node = sv.ephemeronHead; node; node = hdr(node)->flags) visit(hdr(forwardee(hdr(node))));
}

// Ephemerons whose keys became reachable are traced, until a round reaches
// no further key.
void ephemeronRounds() {
  bool changed;
  do {
    changed = false;
    uint32_t previous = 0;
    for (uint32_t node = sv.ephemeronHead; node;) {
      ObjectHeader *old = hdr(node);
      uint32_t next = old->flags;
      ObjectHeader *e = hdr(forwardee(old));
      if (!keyUnreached(e)) {
        if (previous)
          hdr(previous)->flags = next;
        else
          sv.ephemeronHead = next;
        if (sv.ephemeronTail == node) sv.ephemeronTail = previous;
        scanInFull(e, false);
        changed = true;
      } else {
        previous = node;
      }
      node = next;
    }
    for (uint32_t i = 0; i < scanIndex();) {
      ObjectHeader *h = hdr(rtEntry(i));
      if (!isEphemeron(h) || keyUnreached(h)) {
        i++;
        continue;
      }
      if (scavengeReferents(h, traceableSlots(h), false, referentsFailureAlt, __LINE__))
        returnFromAside(i);
      else
        removeRtEntry(i);
      changed = true;
    }
    if (rt.count < rtSize() || sv.scanPoint < futureSpace.top) {
      closure(rt.count, sv.pass, false);
      changed = true;
    }
  } while (changed);
}

// Whether an ephemeron, traced in the last round, had a key that nothing
// but ephemerons reached: a new key that was not copied before the round.
bool keyReachedOnlyThroughEphemerons(const ObjectHeader *e, uint32_t mark) {
  Oop key = ephemeronKey(e);
  return isNewOop(key) && !(inFuture(key) && key < mark);
}

// The remaining ephemerons are traced in full; those whose keys only they
// kept alive go to the queue, their keys and values surviving this once.
void lastEphemeronRound() {
  uint32_t mark = futureSpace.top;
  sv.deferEphemerons = false;
  forEachListedEphemeron([](ObjectHeader *e) { scanInFull(e, false); });
  for (uint32_t i = 0; i < scanIndex();) {
    ObjectHeader *h = hdr(rtEntry(i));
    if (!isEphemeron(h)) {
      i++;
      continue;
    }
    bool stillNew = scavengeReferents(h, traceableSlots(h), false, referentsFailureAlt, __LINE__);
    if (keyReachedOnlyThroughEphemerons(h, mark)) {
      i++;
    } else if (stillNew) {
      returnFromAside(i);
    } else {
      removeRtEntry(i);
    }
  }
  closure(rt.count, sv.pass, false);

  uint32_t count = 0;
  forEachListedEphemeron([&](ObjectHeader *e) { count += keyReachedOnlyThroughEphemerons(e, mark); });
  for (uint32_t i = 0; i < scanIndex(); i++)
    count += isEphemeron(hdr(rtEntry(i))) && keyReachedOnlyThroughEphemerons(hdr(rtEntry(i)), mark);
  if (!count || !reserveOnEphemeronQueue(count)) return;
  forEachListedEphemeron([&](ObjectHeader *e) {
    if (isEphemeron(e) && keyReachedOnlyThroughEphemerons(e, mark)) addToEphemeronQueue(e);
  });
  for (uint32_t i = 0; i < scanIndex(); i++) {
    ObjectHeader *h = hdr(rtEntry(i));
    if (isEphemeron(h) && keyReachedOnlyThroughEphemerons(h, mark)) addToEphemeronQueue(h);
  }
}

// A weak object's indexed slots: survivors are updated, dead referents
// become the tombstone and the weak object goes to the finalization queue.
// Answers whether it still refers to new space.
bool scavengeWeakObject(ObjectHeader *w) {
  bool refersNew = isNewOop(w->classWord), becameOld = false, tombstoned = false;
  uint32_t named = namedSlots(w), n = traceableSlots(w);
  Oop *slots = slotsOf(w);
  for (uint32_t i = 0; i < named; i++) refersNew |= isNewOop(slots[i]);
  // The image may have stored a new object as the tombstone: stored here it
  // would be a reference from a weak object the rt does not hold (and may
  // not be forwarded yet), so nil stands in for it until it is old.
  Oop tombstone = sysOop(weakTombstoneOopX);
  if (isNewOop(tombstone)) tombstone = nilOop();
  for (uint32_t i = named; i < n; i++) {
    Oop o = slots[i];
    if (!isNewOop(o)) continue;
    // Already updated (the queue's own new entries): keep looking, later
    // slots may still refer to dead objects.
    if (inFuture(o)) {
      refersNew = true;
      continue;
    }
    ObjectHeader *r = hdr(o);
    if (isForwarded(r)) {
      slots[i] = forwardee(r);
      if (isNewAddress(slots[i]))
        refersNew = true;
      else
        becameOld = true;
    } else {
      slots[i] = tombstone;
      tombstoned = true;
    }
  }
  if (tombstoned) {
    refersNew |= isNewOop(tombstone);
    becameOld |= isOldAddress(tombstone) && !isImmediate(tombstone);
    addToFinalQueue(w);
  }
  if (becameOld && isPermObj(w)) {
    if (!isInOldRt(w) && !registerInOldRt(w)) scavengeFailed("Cannot grow oldRt while updating weak objects.", __LINE__);
    if (addToIncWeakListHook) addToIncWeakListHook(w);
  }
  return refersNew;
}

void weakObjects() {
  for (uint32_t i = 0; i < scanIndex();) {
    ObjectHeader *h = hdr(rtEntry(i));
    if (isWeak(h) && !scavengeWeakObject(h))
      removeRtEntry(i);
    else
      i++;
  }
  for (uint32_t node = sv.weakList; node; node = hdr(node)->flags) scavengeWeakObject(hdr(forwardee(hdr(node))));
}

// ---- The end of a scavenge.

void exchangeSurvivorSpaces() {
  SurvivorSpace formerPast = pastSpace;
  pastSpace = futureSpace;
  futureSpace = {formerPast.start, formerPast.start, formerPast.end};
}

void checkLowSpace() {
  if (!lowSpaceLimit) return;
  uint32_t limitWords = lowSpaceLimit / 4;
  int64_t gap = segmentGapWords(&oldSpace);
  if (gap >= osReserveSlots && gap + (int64_t)oldSpaceSegs.freeWords >= (int64_t)osReserveSlots + limitWords) return;
  if (sufficientFreeContiguousSpace(osReserveSlots) && slotsFreeInOldSpaceMinusReserve() >= limitWords) return;
  setRequest(reqLowSpace);
}

void finish() {
  rt.scan = 0;
  rt.count = 0;
  if (nmUpdateNewRefsHook) nmUpdateNewRefsHook();
  setRtSoftLimit();
  sweepAndCompactLtAfterScavenge();
  sweepAndCompactFtAfterScavenge();
  eden.cur = eden.begin;
  exchangeSurvivorSpaces();
  shrinkRt();
  signalFinalizationSemaphoreIfRequired();
  if (tenureToShrinkRememberedTable)
    setRequest(reqScavenge);
  else
    clearRequest(reqScavenge);
  scavengeInProgress = 0;
  checkLowSpace();
}

int scavengeWith(TenurePredicate predicate, bool skipCheck, bool strong, Oop soughtA = 0, Oop soughtB = 0) {
  sv = {};
  sv.strong = strong;
  sv.soughtA = soughtA;
  sv.soughtB = soughtB;
  sv.deferEphemerons = !strong;
  uint32_t edenWords = (eden.cur - eden.begin) / 4;
  uint32_t pastWords = (pastSpace.top - pastSpace.start) / 4;
  if (!skipCheck && !sufficientFreeContiguousSpace(edenWords + pastWords)) return 0;
  if (pastWords > tenureThresholdWords) sv.boundary = pastSpace.start + 4 * (pastWords - tenureThresholdWords);
  sv.largeQuota = largeSlotsToTenure();
  numScavenges++;

  if (!predicate && sv.largeQuota) predicate = largeBodyTenurePredicate;
  sv.predicate = predicate;
  if (predicate == rtShrinkTenurePredicate) prepareRtShrink();
  scavengeInProgress = 1;
  rt.scan = rt.base;
  rt.count = 0;
  futureSpace.top = futureSpace.start;
  sv.scanPoint = futureSpace.start;
  scavengeCopyAndForward = copyAndForwardFromStacks;

  bool marking = currentIncGCState == incMarking;
  if (marking) closure(scanIndex(), rtMarkedOnly, true);
  sv.pass = marking ? rtSkipMarked : rtAll;
  scavengeStacks();
  closure(scanIndex(), sv.pass, false);

  if (!strong) {
    finalQueueToRt();
    ephemeronRounds();
    lastEphemeronRound();
    weakObjects();
  }
  finish();
  return 1;
}

// When the scavenge dies and the stacks are to be dumped, every reference to
// a forwarded object is made to point at its copy, so that the dump reads a
// consistent heap.
void readableAfterFailure(Oop *slot) {
  Oop o = *slot;
  if (isFromSpaceRef(o) && isForwarded(hdr(o))) *slot = forwardee(hdr(o));
}

void makeReadable(ObjectHeader *h) {
  readableAfterFailure(&h->classWord);
  Oop *slots = slotsOf(h);
  for (uint32_t i = 0, n = traceableSlots(h); i < n; i++) readableAfterFailure(&slots[i]);
}

void makeHeapReadable() {
  writeNewSpaceEndMarkers();
  for (SurvivorSpace area : {SurvivorSpace{eden.begin, eden.cur, eden.end}, pastSpace, futureSpace})
    for (uint32_t a = area.start; a < area.top; a = oopOf(getNextNewSpaceObjDuringScavenge(hdr(a)))) {
      ObjectHeader *h = hdr(a);
      if (!isFiller(h) && !isForwarded(h)) makeReadable(h);
    }
  for (uint32_t i = 0; i < rtSize(); i++) makeReadable(hdr(rtEntry(i)));
  stackEnumerateRefsForGC(readableAfterFailure);
}

void scavengeFailed(const char *message, int line) {
  if (dumpStackOnExit) makeHeapReadable();
  reportFatal(message, esFatal | ecOutOfMemory, reportedPath, line);
}

void copyAndForwardFromStacks(ObjectHeader *h) { copyAndForward(h, 0, 0); }

// The last resort before a scavenge fails for want of old space (the image's
// policy grows old space ahead of need, but its warning may come too late, or
// the free space may lie in pieces too small for the object): a segment for
// the object and the reserve again, so that the rest of this scavenge has
// room too. The policy sees the larger heap at its next warning. Bounded
// between the policy's actions (ownGrowthAllowed, mmMemPolicy.cpp).
bool growForTenure(ObjectHeader *h) {
  uint64_t words = (uint64_t)wordsForBytes(hasForeignBody(h) ? 0 : byteSize(h)) + 1 + 3 + osReserveSlots;
  if (words > 0x3fffffff || !ownGrowthAllowed(words)) return false;
  if (!growOldSpace((int32_t)words)) return false;
  ownGrowthWords += words;
  return true;
}

}  // namespace

uint32_t copyAndForward(ObjectHeader *h, int mark, int mustTenure) {
  bool tenure = belowBoundary(h, sv.boundary) || (sv.predicate && sv.predicate(h)) || mustTenure;
  uint32_t tag = forwardingTag(h);
  ObjectHeader *n = nullptr;
  if (tenure) {
    n = tenureObject(h, mark);
    if (!n) n = copyToFutureSpace(h);
  } else {
    n = copyToFutureSpace(h);
    if (!n) n = tenureObject(h, mark);
  }
  if (!n) {
    if (scavengeCompactHook) scavengeCompactHook();
    n = tenureObject(h, mark);
    if (!n && growForTenure(h)) n = tenureObject(h, mark);
    if (!n) scavengeFailed("Cannot tenure object.", __LINE__);
  }
  h->dataPtr = oopOf(n) | tag;
  return h->dataPtr;
}

int updateNewObjRef(Oop *ref) {
  Oop o = *ref;
  if (!isFromSpaceRef(o)) return 1;
  if (!isForwarded(hdr(o))) return 0;
  *ref = forwardee(hdr(o));
  return 1;
}

uint32_t initScavenger(uint32_t tenureThresholdBytes) {
  uint32_t pastWords = (pastSpace.end - pastSpace.start) / 4;
  uint32_t cap = pastWords > tenureThresholdSlack ? pastWords - tenureThresholdSlack : 0;
  uint32_t words = tenureThresholdBytes / 4;
  tenureThresholdWords = words < cap ? words : cap;
  scavengeCopyAndForward = copyAndForwardFromStacks;
  return tenureThresholdWords * 4;
}

uint32_t getTenureThreshold(void) { return tenureThresholdWords; }

void signalScavengeSemaphore(void) {
  if (scavengeSemaphoreX > 0 && sysOop(scavengeSemaphoreX) != nilOop()) asynchSignal(sysOop(scavengeSemaphoreX));
}

int scavengeNewSpace(void) {
  scavengeWith(tenureToShrinkRememberedTable ? rtShrinkTenurePredicate : nullptr, true, false);
  signalScavengeSemaphore();
  return 1;
}

int flushNewSpace(void) {
  if (!scavengeWith(alwaysTenure, false, false)) return 0;
  signalScavengeSemaphore();
  return pastSpace.top == pastSpace.start;
}

int flushEden(void) {
  if (!scavengeWith(nullptr, false, true)) return 0;
  signalScavengeSemaphore();
  return 1;
}

int scavengeTenuringEveryone(void) {
  if (!scavengeWith(alwaysTenure, false, true)) return 0;
  signalScavengeSemaphore();
  return 1;
}

int scavengeTenuringTheseObjs(Oop a, Oop b) { return scavengeWith(isOneOfSoughtObjects, false, true, a, b); }

int scavengeTenuringOwnersOf(Oop oop) { return scavengeWith(containsSoughtOop, false, true, oop); }

int scavengeTenuringInstancesOf(Oop cls) { return scavengeWith(isInstanceOfSoughtClass, false, true, cls); }

// The six vToN tables and the binding of n-methods to selectors.
//
// Tables 0-3 hold the n-methods of blocks by argument count (3: three or
// more), table 4 those of methods, table 5 the PICs. Each bucket heads a
// chain through the n-methods' link words, keyed by the identity hash of
// the compiled code (PICs: of the selector). The tables are static and
// never grow.
//
// Invariants:
// - every n-method in a chain has a used size other than 0;
// - an n-method is in the chain of its compiled code's hash, in the table
//   its flags and argument count choose;
// - several n-methods of one method may be chained, one per selector, and
//   at most the unbound ones (selector word 0) share a selector.
#include "stack/vToNTables.h"

#include "mman/mmDebugPrims.h"
#include "mman/mmRegistry.h"
#include "stack/send.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "tran/methodHeader.h"

namespace {

constexpr uint32_t bucketCounts[vToNTableCount] = {128, 256, 128, 16, 256, 128};
uint32_t buckets0[128], buckets1[256], buckets2[128], buckets3[16], buckets4[256], buckets5[128];

uint32_t hashOfCode(Oop code) { return getObjHash(hdr(code)); }

// Unlinks the n-method at *link from its chain.
void takeOut(uint32_t *link) {
  NMethod *nm = nmAt(*link);
  *link = nm->link;
  nm->link = 0;
}

void pushHead(uint32_t *bucket, uint32_t nm) {
  nmAt(nm)->link = *bucket;
  *bucket = nm;
}

// Moves the n-method at *link to the head of its bucket.
void moveToHead(uint32_t *bucket, uint32_t *link) {
  if (link == bucket) return;
  uint32_t nm = *link;
  takeOut(link);
  pushHead(bucket, nm);
}

bool isCandidate(uint32_t nm, Oop method) {
  const NMethod *m = nmAt(nm);
  return m->method == method && !(m->flags & nmfUnlinked);
}

// Binds an unbound n-method to a selector. A new-space selector needs the
// n-method in the new-references list, through which a scavenge updates
// its selector word; when the list is full the binding is refused.
bool bind(uint32_t nm, Oop selector) {
  NMethod *m = nmAt(nm);
  if (isNewOop(selector)) {
    if (!(m->flags & nmfRefersToNew) && !lookupTranslatorHooks.addToNewRefs(nm)) return false;
    m->flags |= nmfRefersToNew;
  }
  m->selector = selector;
  return true;
}

}  // namespace

VToNTable allVToNTables[vToNTableCount] = {
    {buckets0, 127}, {buckets1, 255}, {buckets2, 127}, {buckets3, 15}, {buckets4, 255}, {buckets5, 127},
};

uint32_t *vToNBucket(int table, uint32_t hash) {
  const VToNTable &t = allVToNTables[table];
  return &t.buckets[hash & t.mask];
}

int bytecodeHeaderByte(Oop method) {
  if (!isHeapOop(method) || !hasPointers(hdr(method)) || slotCount(hdr(method)) < 1) return -1;
  Oop bytes = slotsOf(hdr(method))[0];
  if (!isHeapOop(bytes) || hasPointers(hdr(bytes)) || byteSize(hdr(bytes)) < 1) return -1;
  return bytesOf(hdr(bytes))[0];
}

int bytecodeArgCount(Oop method) {
  int b0 = bytecodeHeaderByte(method);
  if (b0 < 0) return -1;
  if (!(b0 & mhLongForm)) return (b0 >> 2) & 3;
  Oop bytes = slotsOf(hdr(method))[0];
  return byteSize(hdr(bytes)) < 2 ? -1 : bytesOf(hdr(bytes))[1];
}

static int blockTableForArgs(uint32_t n) { return n >= 3 ? vtBlockMany : (int)n; }

int vToNTableOfMethod(Oop method) {
  int b0 = bytecodeHeaderByte(method);
  if (b0 < 0 || !(b0 & mhBlock)) return vtMethods;
  int n = bytecodeArgCount(method);
  return blockTableForArgs(n < 0 ? 0 : (uint32_t)n);
}

int vToNTableOfNMethod(uint32_t nm) {
  const NMethod *m = nmAt(nm);
  if (m->flags & nmfPIC) return vtPICs;
  return nmIsBlock(m) ? blockTableForArgs(nmNumArgs(m)) : vtMethods;
}

uint32_t vToNLookup(Oop method, Oop selector, int table) {
  uint32_t *bucket = vToNBucket(table, hashOfCode(method));
  uint32_t *firstMatch = nullptr, *secondMatch = nullptr, *lastUnbound = nullptr;
  uint32_t matches = 0;
  for (uint32_t *link = bucket; *link; link = &nmAt(*link)->link) {
    if (!isCandidate(*link, method)) continue;
    Oop bound = nmAt(*link)->selector;
    if (selector && bound == selector) {
      uint32_t nm = *link;
      moveToHead(bucket, link);
      return nm;
    }
    matches++;
    if (!firstMatch) firstMatch = link;
    else if (!secondMatch) secondMatch = link;
    if (bound == 0) lastUnbound = link;
  }
  if (!selector) {
    if (!firstMatch) return 0;
    if (nmAt(*firstMatch)->selector == 0 || matches == 1) return *firstMatch;
    return *secondMatch;
  }
  if (!lastUnbound) return 0;
  uint32_t nm = *lastUnbound;
  if (!bind(nm, selector)) return 0;
  moveToHead(bucket, lastUnbound);
  return nm;
}

uint32_t translateAndAddNMethod(Oop method, Oop selector, int table) {
  uint32_t nm = lookupTranslatorHooks.translate(method, selector);
  if (nm <= maxLookupCode) return nm;
  if ((nmAt(nm)->flags & nmfRefersToNew) && !lookupTranslatorHooks.addToNewRefs(nm)) {
    lookupTranslatorHooks.dealloc(nm);
    return lookupNoRoom;
  }
  pushHead(vToNBucket(table, hashOfCode(method)), nm);
  return nm;
}

namespace {

uint32_t soughtNMethod;
bool soughtRuns;

void noteFrameOfSought(uint32_t fp, uint32_t *) {
  if ((frameNMethodWord(fp) & ~3u) == soughtNMethod) soughtRuns = true;
}

bool someFrameRuns(uint32_t nm) {
  soughtNMethod = nm;
  soughtRuns = false;
  enumerateFramesAndReturns(noteFrameOfSought);
  return soughtRuns;
}

}  // namespace

// One that a frame runs in stays where it is, out of every chain, until the
// code zone is next made anew: aging walks the chains, and the frame needs it.
uint32_t dropBlockNMethodsOf(Oop block) {
  uint32_t count = 0, hash = hdr(block)->flags & fHashMask;
  bool freed = false;
  for (int t = vtBlock0; t <= vtBlockMany; t++)
    for (uint32_t *link = vToNBucket(t, hash); *link;) {
      if (nmAt(*link)->method != block) {
        link = &nmAt(*link)->link;
        continue;
      }
      uint32_t nm = *link;
      takeOut(link);
      count++;
      if (someFrameRuns(nm)) continue;
      lookupTranslatorHooks.dealloc(nm);
      freed = true;
    }
  if (freed) lookupTranslatorHooks.dropFreedNewRefs();
  return count;
}

uint32_t unlinkNMethodsOf(Oop method) {
  uint32_t count = 0;
  uint32_t nm = *vToNBucket(vtMethods, hdr(method)->flags & fHashMask);
  while (nm) {
    if (!isCandidate(nm, method)) {
      nm = nmAt(nm)->link;
      continue;
    }
    count++;
    uint32_t next = nMethodUnlink(nm);
    nm = next;
  }
  return count;
}

uint32_t unlinkNMethodsBoundTo(Oop selector) {
  uint32_t count = 0;
  for (uint32_t b = 0; b < bucketCounts[vtMethods]; b++) {
    uint32_t nm = allVToNTables[vtMethods].buckets[b];
    while (nm) {
      const NMethod *m = nmAt(nm);
      if (m->selector != selector || (m->flags & nmfUnlinked)) {
        nm = m->link;
        continue;
      }
      count++;
      nm = nMethodUnlink(nm);
    }
  }
  return count;
}

uint32_t moveToChainEnd(uint32_t nm) {
  uint32_t successor = nmAt(nm)->link;
  if (!successor) return 0;
  uint32_t *link = (uint32_t *)(uintptr_t)findNMethodLinkBefore(nm);
  if (!link) return successor;
  takeOut(link);
  uint32_t last = successor;
  while (nmAt(last)->link) last = nmAt(last)->link;
  nmAt(last)->link = nm;
  return successor;
}

extern "C" {

uint32_t findNMethodLinkBefore(uint32_t nm) {
  const NMethod *m = nmAt(nm);
  int table = vToNTableOfNMethod(nm);
  uint32_t hash = table == vtPICs ? selectorHash(m->selector) : hdr(m->method)->flags & fHashMask;
  for (uint32_t *link = vToNBucket(table, hash); *link; link = &nmAt(*link)->link)
    if (*link == nm) return (uint32_t)(uintptr_t)link;
  return 0;
}

// Only for addresses where a block starts (a PIC or an n-method); the key
// of its chain must be a hashed heap object, or an immediate selector.
int notInTableReason;

int nMethodIsInTables(uint32_t address) {
  auto no = [](int reason) {
    notInTableReason = reason;
    return 0;
  };
  notInTableReason = 0;
  if ((address & 3) || address < minNZonePC || address >= maxNZonePC) return no(1);
  const NMethod *m = nmAt(address);
  if (m->usedSize == 0) return no(1);
  if (m->flags & nmfPIC) {
    // A PIC is keyed by its selector (an immediate selector hashes by value).
    Oop key = m->selector;
    if (key == 0 || (isHeapOop(key) && (key & 3))) return no(2);
    if (isHeapOop(key) && (hdr(key)->flags & fHashMask) == 0) return no(3);
  } else {
    Oop key = m->method;
    if (key == 0) return no(4);
    if (!isHeapOop(key)) return no(5);
    if ((hdr(key)->flags & fHashMask) == 0) return no(6);
  }
  return findNMethodLinkBefore(address) != 0 ? 1 : no(5);
}

uint32_t vToNMethod(Oop method, Oop selector) {
  if (!isHeapOop(method)) return 0;
  return vToNLookup(method, selector, vToNTableOfMethod(method));
}

uint32_t blockVToNMethod(Oop block, uint32_t numArgs) {
  if (!isHeapOop(block)) return 0;
  uint32_t hash = hdr(block)->flags & fHashMask;
  if (!hash) return 0;
  for (uint32_t nm = *vToNBucket(blockTableForArgs(numArgs), hash); nm; nm = nmAt(nm)->link)
    if (isCandidate(nm, block)) return nm;
  return 0;
}

uint32_t addNMethod(Oop method, Oop selector) {
  return translateAndAddNMethod(method, selector, vToNTableOfMethod(method));
}

// A primitive is either a SmallInteger in the first slot (the word's top
// byte 254, the number in its bits 8-23) or the marker after the bytecode
// header.
uint32_t getPrimitiveNumber(Oop method) {
  if (!isHeapOop(method) || !hasPointers(hdr(method)) || slotCount(hdr(method)) < 1) return 0;
  Oop first = slotsOf(hdr(method))[0];
  if (isSmallInteger(first)) {
    return (first >> 24) == mhPrimitiveMarker ? (first >> 8) & 0xffff : 0;
  }
  if (!isHeapOop(first) || hasPointers(hdr(first))) return 0;
  const uint8_t *b = bytesOf(hdr(first));
  uint32_t size = byteSize(hdr(first));
  if (size < 1) return 0;
  uint32_t at = (b[0] & mhLongForm) ? 4 : 1;
  if (at + 3 > size || b[at] != mhPrimitiveMarker) return 0;
  return ((uint32_t)b[at + 1] << 8) | b[at + 2];
}

}  // extern "C"

// New space and the allocation entry points.
//
// Eden is bump-allocated from begin to end; crossing its limit raises the
// scavenge request but the allocation is still served up to end, and past
// that it goes to past space. Every object in new space has its header
// directly followed by its body (a size word first for 2016 bytes or more),
// except headers whose body lies elsewhere; holes are NewSpaceDummyObject
// fillers {0, 0, n} covering 12 + 4n bytes, so that new space can always be
// walked header by header. Walks first write the end marker into the first
// free word of each area (the spare word after each area makes that safe).
//
// Entry points answer a header or null and never report lack of space;
// fallbacks are tried in a fixed order, without searching.
#include "mman/mmNewSpace.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mman/mmAllocStress.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "stack/vmRequests.h"

static const char reportedPath[] = "src/mman/mmNewSpace";

Eden eden = {};
SurvivorSpace pastSpace = {};
SurvivorSpace futureSpace = {};
uint32_t scavengeWarningThreshold = 1024;

// fillWords for the bodies made here. A nil fill of sixteen words or more
// goes sixteen words a step in four 16-byte stores, the last sixteen
// overlapping what went before: a grown hashed collection's tables or a
// sieve's Array of thousands of slots cost well under one instruction a
// word instead of four (zeros already go through memset).
static void fillBody(uint32_t *body, uint32_t words, Oop fill) {
#if defined(__SSE2__)
  if (words >= 16 && fill != noFill && fill != 0) {
    const __m128i v = _mm_set1_epi32((int)fill);
    auto store16 = [&](uint32_t *at) {
      for (int k = 0; k < 4; k++) _mm_storeu_si128((__m128i *)(at + 4 * k), v);
    };
    for (uint32_t i = 0; i + 16 <= words; i += 16) store16(body + i);
    store16(body + words - 16);
    return;
  }
#endif
  fillWords(body, words, fill);
}

// Writes a header whose body follows it at body, with its size word when needed.
static ObjectHeader *placeInline(uint32_t header, uint32_t body, Oop cls, uint32_t bytes, uint32_t flags, Oop fill) {
  ObjectHeader *h = hdr(header);
  h->dataPtr = body;
  h->classWord = cls;
  h->flags = withSizeCode(flags & fCallerBits, sizeCodeForBytes(bytes));
  if (bytes > maxInlineSize) bodyOf(h)[-1] = bytes;
  fillBody(bodyOf(h), wordsForBytes(bytes), fill);
  return h;
}

// The bump for an inline object: where its body starts and where the next
// object would start (64-bit, so that no size wraps round).
struct Bump {
  uint32_t body;
  uint64_t next;
};
static Bump bumpFrom(uint32_t header, uint32_t bytes) {
  uint32_t body = header + headerBytes + (bytes > maxInlineSize ? 4 : 0);
  return {body, (uint64_t)body + (((uint64_t)bytes + 3) & ~3ull)};
}

ObjectHeader *allocInNewSpace(Oop cls, uint32_t named, uint32_t bytes, uint32_t flags, Oop fill) {
  noteAllocation();
  Bump b = bumpFrom(eden.cur, bytes);
  if (b.next > eden.limit) {
    setRequest(reqScavenge);
    if (b.next > eden.end) return allocInPastSpace(cls, named, bytes, flags, fill);
  }
  uint32_t header = eden.cur;
  eden.cur = (uint32_t)b.next;
  return placeInline(header, b.body, cls, bytes, flags, fill);
}

ObjectHeader *allocInPastSpace(Oop cls, uint32_t, uint32_t bytes, uint32_t flags, Oop fill) {
  Bump b = bumpFrom(pastSpace.top, bytes);
  if (b.next > pastSpace.end) return nullptr;
  uint32_t header = pastSpace.top;
  pastSpace.top = (uint32_t)b.next;
  return placeInline(header, b.body, cls, bytes, flags, fill);
}

ObjectHeader *allocHeaderInNewSpace(void) {
  noteAllocation();
  uint64_t next = (uint64_t)eden.cur + headerBytes;
  if (next > eden.limit) {
    setRequest(reqScavenge);
    if (next > eden.end) {
      if ((uint64_t)pastSpace.top + headerBytes > pastSpace.end) return nullptr;
      ObjectHeader *h = hdr(pastSpace.top);
      pastSpace.top += headerBytes;
      return h;
    }
  }
  ObjectHeader *h = hdr(eden.cur);
  eden.cur = (uint32_t)next;
  return h;
}

ObjectHeader *allocSmallObj(Oop cls, uint32_t named, uint32_t bytes, uint32_t flags, Oop fill) {
  if (ObjectHeader *h = allocInNewSpace(cls, named, bytes, flags, fill)) return h;
  if ((int32_t)flags >= 0)
    if (ObjectHeader *h = allocInLargeSpace(cls, bytes, flags, fill)) return h;
  return allocInOldSpace(cls, named, bytes, flags, fill, 0);
}

ObjectHeader *allocLargeByteObj(Oop cls, uint32_t bytes, uint32_t flags, Oop fill) {
  if (ObjectHeader *h = allocInLargeSpace(cls, bytes, flags, fill)) return h;
  if (ObjectHeader *h = allocInNewSpace(cls, 0, bytes, flags, fill)) return h;
  return allocInOldSpace(cls, 0, bytes, flags, fill, 0);
}

ObjectHeader *allocLargePointerObj(Oop cls, uint32_t named, uint32_t bytes, uint32_t flags, Oop fill) {
  if (ObjectHeader *h = allocInNewSpace(cls, named, bytes, flags, fill)) return h;
  return allocInOldSpace(cls, named, bytes, flags, fill, 0);
}

// A pointer object of that many bytes, filled with nil: inline in eden under
// its limit, else through the entry point that its size calls for.
ObjectHeader *allocPointerObj(Oop cls, uint32_t named, uint32_t bytes, uint32_t flags) {
  Oop nil = nilOop();
  if (ObjectHeader *h = allocInEdenUnderLimit(cls, bytes, flags)) {
    fillBody(bodyOf(h), bytes / 4, nil);
    return h;
  }
  if (bytes <= largeBodyThreshold) return allocSmallObj(cls, named, bytes, flags, nil);
  return allocLargePointerObj(cls, named, bytes, flags, nil);
}

// A zeroed byte object: large space first above the threshold.
static ObjectHeader *allocByteObj(Oop cls, uint32_t bytes, Oop fill) {
  if (bytes > largeBodyThreshold) return allocLargeByteObj(cls, bytes, flagsBytes, fill);
  if (ObjectHeader *h = allocInEdenUnderLimit(cls, bytes, flagsBytes)) {
    fillWords(bodyOf(h), wordsForBytes(bytes), fill);
    return h;
  }
  return allocSmallObj(cls, 0, bytes, flagsBytes, fill);
}

ObjectHeader *allocVSObj(Oop cls, uint32_t count) {
  if (count > maxIndexedCount) return nullptr;
  uint32_t format = classFormat(cls);
  if (!formatIsPointers(format)) return allocByteObj(cls, count, 0);
  uint32_t named = namedSlotsOfFormat(format);
  return allocPointerObj(cls, named, (named + count) * 4, flagsPointers);
}

ObjectHeader *allocFSObj(Oop cls) {
  uint32_t named = namedSlotsOfFormat(classFormat(cls));
  return allocPointerObj(cls, named, named * 4, flagsPointers);
}

ObjectHeader *allocVSObjInFixedSpace(Oop cls, uint32_t bytes) {
  if (bytes > maxIndexedCount || formatIsPointers(classFormat(cls))) return nullptr;
  return allocInFixedSpace(cls, bytes, flagsBytes, 0);
}

// ---- Copies.

ObjectHeader *createShallowCopyOf(ObjectHeader *h) {
  if (h->classWord & 1) return nullptr;
  Oop cls = h->classWord;
  uint32_t bytes = byteSize(h);
  uint32_t flags = hasPointers(h) ? flagsPointers : flagsBytes;
  ObjectHeader *copy = allocInEdenUnderLimit(cls, bytes, flags);
  if (!copy) copy = allocSmallObj(cls, hasPointers(h) ? bytes / 4 : 0, bytes, flags, noFill);
  if (!copy) return nullptr;
  uint32_t *from = bodyOf(h), *to = bodyOf(copy);
  for (uint32_t i = 0, n = wordsForBytes(bytes); i < n; i++) to[i] = from[i];
  if (hasPointers(copy)) copy->flags |= gcSpecialFlagsOfFormat(classFormat(cls));
  if (!isNewObj(copy)) {
    if (currentIncGCState == incMarking && isMarked(copy)) incMarkObj(copy);
    if (!registerInRt(copy)) rtOverflow(reportedPath, __LINE__);
    if (isPermObj(copy) && !registerInOldRt(copy)) rtOverflow(reportedPath, __LINE__);
  }
  return copy;
}

ObjectHeader *shrinkOrCopyPtrObj(ObjectHeader *h, uint32_t slots) {
  uint32_t current = slotCount(h);
  if (slots == current) return h;
  if (slots > current) return nullptr;
  if (isOldObj(h)) return shrinkOldObject(h, current - slots, 0) ? h : nullptr;
  return shrinkOrCopyNewObj(h, slots);
}

// Sets the byte size that byteSize reads (the size word or the size code).
static void setByteSize(ObjectHeader *h, uint32_t bytes) {
  if (sizeCode(h) >= sizeCodeExtended)
    bodyOf(h)[-1] = bytes;
  else
    h->flags = withSizeCode(h->flags, bytes);
}

static bool hasInlineBody(const ObjectHeader *h) {
  uint32_t code = sizeCode(h);
  uint32_t a = oopOf(h);
  return (code < sizeCodeExtended && h->dataPtr == a + headerBytes) ||
         (code == sizeCodeExtended && h->dataPtr == a + headerBytes + 4);
}

ObjectHeader *shrinkOrCopyNewObj(ObjectHeader *h, uint32_t slots) {
  if (!hasPointers(h)) return nullptr;
  uint32_t current = slotCount(h);
  if (slots > current) return nullptr;
  if (current - slots >= 3 && isNewObj(h) && hasInlineBody(h)) {
    uint32_t oldEnd = h->dataPtr + current * 4;
    uint32_t bytes = slots * 4;
    if (sizeCode(h) == sizeCodeExtended && bytes <= maxInlineSize) {
      uint32_t *body = bodyOf(h);
      for (uint32_t i = 0; i < slots; i++) body[i - 1] = body[i];
      h->dataPtr -= 4;
      h->flags = withSizeCode(h->flags, bytes);
    } else {
      setByteSize(h, bytes);
    }
    uint32_t newEnd = h->dataPtr + bytes;
    recycleNewOtEntry(newEnd, (oldEnd - newEnd - headerBytes) / 4);
    return h;
  }
  uint32_t formerBytes = byteSize(h);
  setByteSize(h, slots * 4);
  ObjectHeader *copy = createShallowCopyOf(h);
  setByteSize(h, formerBytes);
  return copy;
}

// ---- Recycling and walking.

void recycleNewOtEntry(uint32_t address, uint32_t n) {
  ObjectHeader *filler = hdr(address);
  filler->dataPtr = 0;
  filler->classWord = 0;
  filler->flags = n;
}

void recycleNewObj(ObjectHeader *h) {
  uint32_t code = sizeCode(h);
  if (!isFiller(h)) {
    if (code == sizeCodeLarge) reRegisterLargeObj(h, nullptr);
    if (code == sizeCodeFixed) reRegisterFixedObj(h, nullptr);
  }
  uint32_t next = oopOf(getNextNewSpaceObj(h));
  recycleNewOtEntry(oopOf(h), (next - oopOf(h) - headerBytes) / 4);
}

// Rule 3 of the walk: a body elsewhere, maybe followed by a stale inline body
// whose first word holds its length with both low bits set.
static ObjectHeader *nextAfterForeignBody(ObjectHeader *h) {
  uint32_t after = oopOf(h) + headerBytes;
  uint32_t w = *(uint32_t *)(uintptr_t)after;
  return hdr((w & 3) == 3 ? after + (w & ~3u) : after);
}

ObjectHeader *getNextNewSpaceObj(ObjectHeader *h) {
  uint32_t a = oopOf(h);
  if (isFiller(h)) return hdr(a + headerBytes + 4 * h->flags);
  uint32_t code = sizeCode(h);
  if (code < sizeCodeExtended && h->dataPtr == a + headerBytes) return hdr(a + headerBytes + ((code + 3) & ~3u));
  if (code >= sizeCodeExtended && h->dataPtr == a + headerBytes + 4)
    return hdr(a + headerBytes + 4 + ((bodyOf(h)[-1] + 3) & ~3u));
  return nextAfterForeignBody(h);
}

ObjectHeader *getNextNewSpaceObjDuringScavenge(ObjectHeader *h) {
  uint32_t tag = h->dataPtr & 3;
  if (tag == 0) return getNextNewSpaceObj(h);
  if (tag == 2) {
    uint32_t bytes = byteSize(hdr(h->dataPtr & ~3u));
    return hdr(oopOf(h) + headerBytes + (bytes > maxInlineSize ? 4 : 0) + ((bytes + 3) & ~3u));
  }
  return nextAfterForeignBody(h);
}

void writeNewSpaceEndMarkers(void) {
  *(uint32_t *)(uintptr_t)eden.cur = newSpaceEndMarker;
  *(uint32_t *)(uintptr_t)pastSpace.top = newSpaceEndMarker;
  *(uint32_t *)(uintptr_t)futureSpace.top = newSpaceEndMarker;
}

ObjectHeader *searchNewSpace(uint32_t from, uint32_t to, Oop cls) {
  writeNewSpaceEndMarkers();
  for (uint32_t a = from; a < to; a = oopOf(getNextNewSpaceObj(hdr(a))))
    if (cls && hdr(a)->classWord == cls) return hdr(a);
  return nullptr;
}

static void forwardIfMarkedOld(Oop *word) {
  Oop o = *word;
  if (isHeapOop(o) && isOldAddress(o) && isMarked(hdr(o))) *word = hdr(o)->dataPtr;
}

static void sweepArea(uint32_t from, uint32_t to) {
  for (uint32_t a = from; a < to;) {
    ObjectHeader *h = hdr(a);
    uint32_t next = oopOf(getNextNewSpaceObj(h));
    if (!isFiller(h) && isMarked(h)) {
      h->flags &= ~fMarked;
      forwardIfMarkedOld(&h->classWord);
      if (hasPointers(h) && sizeCode(h) <= sizeCodeExtended && h->dataPtr)
        for (uint32_t i = 0, n = slotCount(h); i < n; i++) forwardIfMarkedOld(&slotsOf(h)[i]);
    } else {
      recycleNewObj(h);
    }
    a = next;
  }
}

void sweepNewSpace(void) {
  writeNewSpaceEndMarkers();
  sweepArea(eden.begin, eden.cur);
  sweepArea(pastSpace.start, pastSpace.top);
}

// New space: eden and the two survivor spaces, and every allocation entry
// point of the engine.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

struct Eden {
  uint32_t begin, cur, limit, end;
};
struct SurvivorSpace {
  uint32_t start, top, end;
};

// A NewSpaceDummyObject: {0, 0, n} followed by n words.
constexpr uint32_t newSpaceEndMarker = 0xfffffffc;
// Byte bodies above this go to large space first; pointer bodies above it skip
// the new-space-then-large-space order of allocSmallObj.
constexpr uint32_t largeBodyThreshold = 1024;
constexpr uint32_t maxIndexedCount = 0x10000000;

extern "C" {
extern Eden eden;
extern SurvivorSpace pastSpace;
extern SurvivorSpace futureSpace;
extern uint32_t scavengeWarningThreshold;  // words between eden's limit and its end

ObjectHeader *allocInNewSpace(Oop cls, uint32_t named, uint32_t bytes, uint32_t flags, Oop fill);
ObjectHeader *allocInPastSpace(Oop cls, uint32_t named, uint32_t bytes, uint32_t flags, Oop fill);
// A bare 12-byte header for a body that lies in large or fixed space: in
// eden (raising request 6 past its limit), else in past space; null when
// both are full.
ObjectHeader *allocHeaderInNewSpace(void);
ObjectHeader *allocSmallObj(Oop cls, uint32_t named, uint32_t bytes, uint32_t flags, Oop fill);
ObjectHeader *allocLargeByteObj(Oop cls, uint32_t bytes, uint32_t flags, Oop fill);
ObjectHeader *allocLargePointerObj(Oop cls, uint32_t named, uint32_t bytes, uint32_t flags, Oop fill);
// A nil-filled pointer object of that many body bytes (named slots first),
// in eden under its limit, else where its size calls for.
ObjectHeader *allocPointerObj(Oop cls, uint32_t named, uint32_t bytes, uint32_t flags);
ObjectHeader *allocVSObj(Oop cls, uint32_t count);
ObjectHeader *allocFSObj(Oop cls);
ObjectHeader *allocVSObjInFixedSpace(Oop cls, uint32_t bytes);
ObjectHeader *createShallowCopyOf(ObjectHeader *h);
ObjectHeader *shrinkOrCopyPtrObj(ObjectHeader *h, uint32_t slots);
ObjectHeader *shrinkOrCopyNewObj(ObjectHeader *h, uint32_t slots);
void recycleNewObj(ObjectHeader *h);
void recycleNewOtEntry(uint32_t address, uint32_t n);
ObjectHeader *getNextNewSpaceObj(ObjectHeader *h);
ObjectHeader *getNextNewSpaceObjDuringScavenge(ObjectHeader *h);
ObjectHeader *searchNewSpace(uint32_t from, uint32_t to, Oop cls);
void writeNewSpaceEndMarkers(void);
void sweepNewSpace(void);
void initAllocationPrims(void);
}

// Bump allocation in eden below its limit, as primitives and translated code
// do it inline; null when the object would cross the limit.
inline ObjectHeader *allocInEdenUnderLimit(Oop cls, uint32_t bytes, uint32_t flags) {
  uint32_t header = eden.cur;
  uint32_t body = header + headerBytes + (bytes > maxInlineSize ? 4 : 0);
  uint32_t next = body + ((bytes + 3) & ~3u);
  if (next > eden.limit || next < header) return nullptr;
  eden.cur = next;
  ObjectHeader *h = hdr(header);
  h->dataPtr = body;
  h->classWord = cls;
  h->flags = withSizeCode(flags & fCallerBits, sizeCodeForBytes(bytes));
  if (bytes > maxInlineSize) bodyOf(h)[-1] = bytes;
  return h;
}

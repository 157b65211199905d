// Hash primitives over bytes (1700, 1701 through a map), 16-bit units (1702)
// and the receiver's word (1747).
//
// Each hash starts from the element count, then h = (h + element) * 1664525
// in 32-bit unsigned arithmetic per element, and answers the low 28 bits as
// a SmallInteger; an empty object answers 0. The image stores these values
// in hashed collections, so the arithmetic must never change.
#include "prim/prHash.h"

#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmObject.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

namespace {

constexpr uint32_t hashMultiplier = 1664525;
constexpr uint32_t hashMask = 0x0FFFFFFF;
constexpr uint32_t byteMapBytes = 512;

Oop answerHash(uint32_t h) { return smallIntegerOop((int32_t)(h & hashMask)); }

bool holdsBytes(Oop o) { return isHeapOop(o) && !hasPointers(hdr(o)); }

// A pointer receiver would hash its references' addresses: it fails (entry 4).

Oop primByteHash(Oop rcvr) {
  if (!holdsBytes(rcvr)) return fail(pfBadReceiver);
  ObjectHeader *h = hdr(rcvr);
  uint32_t n = byteSize(h);
  const uint8_t *b = bytesOf(h);
  uint32_t hash = n;
  for (uint32_t i = 0; i < n; i++) hash = (hash + b[i]) * hashMultiplier;
  return answerHash(hash);
}

Oop primMappedByteHash(Oop rcvr, Oop map) {
  if (!holdsBytes(rcvr)) return fail(pfBadReceiver);
  if (!holdsBytes(map) || byteSize(hdr(map)) != byteMapBytes)
    return failPrimitive(PrimitiveErrorCodes(pfBadArgument));
  const uint8_t *m = bytesOf(hdr(map));
  ObjectHeader *h = hdr(rcvr);
  uint32_t n = byteSize(h);
  const uint8_t *b = bytesOf(h);
  uint32_t hash = n;
  for (uint32_t i = 0; i < n; i++) {
    uint16_t entry;
    memcpy(&entry, m + 2 * b[i], 2);
    hash = (hash + entry) * hashMultiplier;
  }
  return answerHash(hash);
}

Oop primTwoByteHash(Oop rcvr) {
  if (!holdsBytes(rcvr)) return fail(pfBadReceiver);
  ObjectHeader *h = hdr(rcvr);
  uint32_t bytes = byteSize(h);
  if (bytes & 1) return failPrimitive(PrimitiveErrorCodes(pfBadArgument));
  uint32_t n = bytes / 2;
  const uint8_t *b = bytesOf(h);
  uint32_t hash = n;
  for (uint32_t i = 0; i < n; i++) {
    uint16_t unit;
    memcpy(&unit, b + 2 * i, 2);
    hash = (hash + unit) * hashMultiplier;
  }
  return answerHash(hash);
}

// For a SmallInteger v this is (v * 1664525) mod 2^28, whichever shift.
Oop primWordHash(Oop rcvr) { return answerHash((rcvr >> 2) * hashMultiplier); }

}  // namespace

extern "C" void initHashPrimitives(void) {
  addCPrimitive(1700, primByteHash, 0);
  addCPrimitive(1701, primMappedByteHash, 1);
  addCPrimitive(1702, primTwoByteHash, 0);
  addCPrimitive(1747, primWordHash, 0);
}

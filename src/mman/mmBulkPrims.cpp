// The bulk primitives of the subscript family: range copies (bytes, bytes
// through a translation map, slots), replacing the first occurrence of an
// object in a range of slots, searching a Character in a string, comparing
// byte objects and strings, and finding a symbol in a bucket.
//
// Every check runs before the first change, so a failure leaves the
// receiver as it was; the one exception is the translated copy, which stops
// at the first byte its map cannot translate and keeps what it copied.
// Ranges are checked in 32-bit arithmetic, which SmallIntegers' 30 bits
// leave room for: start..stop is empty when stop is start - 1, and even an
// empty copy needs repStart elements in the source.
// The byte primitives refuse pointer receivers and the slot primitives byte
// receivers, so a copy never moves part of a reference, and a slot copy's
// one bulk barrier stands for the store checks of every slot it moved.
#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmIncGC.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmSubscriptPrims.h"
#include "stack/basicAccess.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/mman/mmBulkPrims";

namespace {

// ---- Ranges.

// A checked copy range: 0-based starts and a count.
struct CopyRange {
  uint32_t start, count, repStart;
};

enum class RangeFault { none, notInteger, outOfBounds };

// start..stop of a target of targetCount elements from repStart on of a
// source of sourceCount elements. Once start and repStart are at least 1 and
// stop at least start - 1, no sum below leaves 32 bits.
static_assert(int64_t(smallIntegerMax) * 3 < INT32_MAX, "range sums fit 32 bits");
// Inlined: a short copy's checks cost more than its bytes.
[[gnu::always_inline]] inline RangeFault copyRange(Oop start, Oop stop, Oop repStart, uint32_t targetCount,
                                                   uint32_t sourceCount, CopyRange *r) {
  if (!isSmallInteger(start) || !isSmallInteger(stop) || !isSmallInteger(repStart)) return RangeFault::notInteger;
  int32_t s = smallIntegerValue(start), e = smallIntegerValue(stop), rs = smallIntegerValue(repStart);
  if (rs < 1 || s < 1 || e < s - 1) return RangeFault::outOfBounds;
  int32_t count = e - s + 1;
  if (sourceCount < uint32_t(rs - 1 + (count > 0 ? count : 1)) || uint32_t(e) > targetCount)
    return RangeFault::outOfBounds;
  *r = {uint32_t(s - 1), uint32_t(count), uint32_t(rs - 1)};
  return RangeFault::none;
}

// ---- Byte copies (105, 559, 558).

// The checks of the byte copies; every failure is entry 0.
[[gnu::always_inline]] inline bool byteCopyRange(Oop receiver, Oop replacement, bool sameClass, Oop start, Oop stop,
                                                 Oop repStart, CopyRange *r) {
  if (!isByteObject(receiver) || !isByteObject(replacement)) return false;
  if (sameClass && hdr(replacement)->classWord != hdr(receiver)->classWord) return false;
  return copyRange(start, stop, repStart, byteSize(hdr(receiver)), byteSize(hdr(replacement)), r) == RangeFault::none;
}

Oop byteCopy(Oop receiver, Oop start, Oop stop, Oop replacement, Oop repStart, bool sameClass) {
  CopyRange r;
  if (!byteCopyRange(receiver, replacement, sameClass, start, stop, repStart, &r)) return fail(pfGeneric);
  if (!r.count) return receiver;
  if (isImmutableObj(hdr(receiver))) return fail(pfGeneric);
  memmove(bytesOf(hdr(receiver)) + r.start, bytesOf(hdr(replacement)) + r.repStart, r.count);
  return receiver;
}

Oop primReplaceBytes(Oop receiver, Oop start, Oop stop, Oop replacement, Oop repStart) {
  return byteCopy(receiver, start, stop, replacement, repStart, true);
}
Oop primReplaceFromBytes(Oop receiver, Oop start, Oop stop, Oop replacement, Oop repStart) {
  return byteCopy(receiver, start, stop, replacement, repStart, false);
}

constexpr uint32_t translationMapBytes = 512;
constexpr uint32_t untranslatable = 256;

Oop primReplaceTranslated(Oop receiver, Oop start, Oop stop, Oop replacement, Oop repStart, Oop map) {
  CopyRange r;
  if (!byteCopyRange(receiver, replacement, false, start, stop, repStart, &r)) return fail(pfGeneric);
  if (!isByteObject(map) || byteSize(hdr(map)) != translationMapBytes) return fail(pfGeneric);
  if (r.count) {
    if (isImmutableObj(hdr(receiver))) return fail(pfGeneric);
    uint8_t *to = bytesOf(hdr(receiver)) + r.start;
    const uint8_t *from = bytesOf(hdr(replacement)) + r.repStart;
    const uint16_t *table = (const uint16_t *)bytesOf(hdr(map));
    // Backwards when the source range lies below an overlapping target.
    bool backwards = receiver == replacement && r.repStart < r.start && r.repStart + r.count >= r.start;
    for (uint32_t n = 0; n < r.count; n++) {
      uint32_t i = backwards ? r.count - 1 - n : n;
      uint16_t t = table[from[i]];
      if (t >= untranslatable) return fail(pfGeneric);
      to[i] = (uint8_t)t;
    }
  }
  if (anyRequests()) return commitPrimitiveAndHandleRequests(receiver);
  return receiver;
}

// ---- Slot copy (450).

// The barrier for slots moved into h from another object: one
// registration instead of a store check per slot.
void bulkBarrier(ObjectHeader *h) {
  if (isNewObj(h)) return;
  if (currentIncGCState == incMarking && isMarked(h)) incMarkObj(h);
  if (!isInRt(h) && !registerInRt(h)) rtOverflow(reportedPath, __LINE__);
  if (isPermObj(h) && !isInOldRt(h) && !registerInOldRt(h)) rtOverflow(reportedPath, __LINE__);
}

Oop primReplaceSlots(Oop receiver, Oop start, Oop stop, Oop replacement, Oop repStart) {
  if (!isPointerObject(receiver)) return fail(pfWrongClass);
  if (!isPointerObject(replacement) || classOf(replacement) != classOf(receiver)) return fail(pfBadArgument);
  CopyRange r;
  switch (copyRange(start, stop, repStart, indexedSlotsOf(receiver), indexedSlotsOf(replacement), &r)) {
    case RangeFault::notInteger: return fail(pfBadArgument);
    case RangeFault::outOfBounds: return fail(pfOutOfBounds);
    case RangeFault::none: break;
  }
  if (!r.count) return receiver;
  ObjectHeader *h = hdr(receiver);
  if (isImmutableObj(h)) return fail(pfImmutable);
  Oop *to = slotsOf(h) + namedSlotsOf(receiver) + r.start;
  const Oop *from = slotsOf(hdr(replacement)) + namedSlotsOf(replacement) + r.repStart;
  memmove(to, from, 4 * (size_t)r.count);
  if (receiver != replacement) bulkBarrier(h);
  return receiver;
}

// ---- Replacing the first occurrence (422).

Oop primReplaceFirst(Oop receiver, Oop old, Oop replacement, Oop start, Oop stop) {
  if (!isPointerObject(receiver)) return fail(pfWrongClass);
  if (!isSmallInteger(start) || !isSmallInteger(stop)) return fail(pfBadArgument);
  int32_t s = smallIntegerValue(start), e = smallIntegerValue(stop);
  uint32_t size = indexedSlotsOf(receiver);
  if (size == 0 && s == 1 && e == 0) return smallIntegerOop(0);
  if (s < 1 || (uint32_t)s > size || e < 1 || (uint32_t)e > size) return fail(pfOutOfBounds);
  ObjectHeader *h = hdr(receiver);
  Oop *slots = slotsOf(h) + namedSlotsOf(receiver);
  int32_t step = s <= e ? 1 : -1;
  for (int32_t i = s;; i += step) {
    if (slots[i - 1] == old) {
      if (replacement != old) {
        if (isImmutableObj(h)) return fail(pfImmutable);
        storeCheck(h, replacement, reportedPath, __LINE__);
        slots[i - 1] = replacement;
      }
      return smallIntegerOop(i);
    }
    if (i == e) return smallIntegerOop(0);
  }
}

// ---- Character searches (344, 345, 418, 419).

// The first index from `from` towards `to` (upwards or downwards) whose
// unit equals the code, or nil; the range has been checked.
template <typename Unit>
Oop searchUnits(const Unit *units, int32_t from, int32_t to, uint32_t code) {
  int32_t step = to >= from ? 1 : -1;
  for (int32_t i = from; i != to + step; i += step)
    if (units[i - 1] == code) return smallIntegerOop(i);
  return nilOop();
}

template <typename Unit, bool upwards>
Oop primIndexOf(Oop receiver, Oop ch, Oop from, Oop to) {
  if (!isByteObject(receiver)) return fail(pfWrongClass);
  uint32_t maxCode = sizeof(Unit) == 1 ? 127 : 0x3fffffff;
  if (!isCharacter(ch) || characterValue(ch) > maxCode || !isSmallInteger(from) || !isSmallInteger(to))
    return fail(pfBadArgument);
  uint32_t code = characterValue(ch);
  if (code > 0xffff) return nilOop();
  int64_t size = byteSize(hdr(receiver)) / sizeof(Unit);
  int32_t f = smallIntegerValue(from), t = smallIntegerValue(to);
  // Upwards the range is from..to with from >= 1 and to <= size; downwards
  // from..to with from <= size and to >= 1.
  if (upwards ? (t > size || f < 1) : (f > size || t < 1)) return fail(pfOutOfBounds);
  if (upwards ? t < f : t > f) return nilOop();
  return searchUnits((const Unit *)bytesOf(hdr(receiver)), f, t, code);
}

// ---- Comparisons (223, 417).

bool equalBodies(ObjectHeader *a, ObjectHeader *b) {
  uint32_t n = byteSize(a);
  return n == byteSize(b) && (n == 0 || memcmp(bytesOf(a), bytesOf(b), n) == 0);
}

Oop primBytesEqual(Oop receiver, Oop arg) {
  if (isImmediate(receiver)) return fail(pfWrongClass);
  if (isImmediate(arg) || classOf(arg) != classOf(receiver)) return fail(pfBadArgument);
  return booleanOop(equalBodies(hdr(receiver), hdr(arg)));
}

enum class Elements { bytes, units, characters };

// How the access class compares elements; false for none of the three.
bool elementsOf(Oop accessClass, Oop o, Elements *e) {
  if (accessClass == sysOop(byteStringClassX) && !hasPointers(hdr(o))) *e = Elements::bytes;
  else if (accessClass == sysOop(twoByteStringClassX) && !hasPointers(hdr(o))) *e = Elements::units;
  else if (accessClass == sysOop(arrayClassX) && hasPointers(hdr(o))) *e = Elements::characters;
  else return false;
  return true;
}

int32_t sign(int64_t d) { return d > 0 ? 1 : d < 0 ? -1 : 0; }

Oop primCompare(Oop receiver, Oop arg) {
  if (isImmediate(receiver)) return fail(pfBadReceiver);
  Oop cls = classOf(receiver);
  Oop access = basicAccessClass(cls, 0);
  Elements kind;
  if (!access || !elementsOf(access, receiver, &kind)) return fail(pfBadReceiver);
  if (isImmediate(arg)) return fail(pfBadArgument);
  Oop argClass = classOf(arg);
  Elements argKind;
  if ((argClass != cls && basicAccessClass(argClass, 0) != access) || !elementsOf(access, arg, &argKind))
    return fail(pfBadArgument);
  uint32_t rSize = byteSize(hdr(receiver)), aSize = byteSize(hdr(arg));
  const uint8_t *rb = bytesOf(hdr(receiver)), *ab = bytesOf(hdr(arg));
  if (kind == Elements::characters) {
    // The elements are the indexed slots, after any named ones of a
    // subclass (at: reads them so).
    rSize = 4 * indexedSlotsOf(receiver);
    aSize = 4 * indexedSlotsOf(arg);
    rb += 4 * namedSlotsOf(receiver);
    ab += 4 * namedSlotsOf(arg);
  }
  uint32_t smaller = rSize < aSize ? rSize : aSize;
  switch (kind) {
    case Elements::bytes:
      for (uint32_t i = 0; i < smaller; i++)
        if (rb[i] != ab[i]) return smallIntegerOop(rb[i] > ab[i] ? 1 : -1);
      break;
    case Elements::units: {
      const uint16_t *ru = (const uint16_t *)rb, *au = (const uint16_t *)ab;
      for (uint32_t i = 0; i < smaller / 2; i++)
        if (ru[i] != au[i]) return smallIntegerOop(ru[i] > au[i] ? 1 : -1);
      break;
    }
    case Elements::characters: {
      const Oop *rs = (const Oop *)rb, *as = (const Oop *)ab;
      for (uint32_t i = 0; i < smaller / 4; i++) {
        if (!isCharacter(rs[i])) return fail(pfBadReceiver);
        if (as[i] == rs[i]) continue;
        if (!isCharacter(as[i])) return fail(pfBadArgument);
        return smallIntegerOop(characterValue(rs[i]) > characterValue(as[i]) ? 1 : -1);
      }
      break;
    }
  }
  return smallIntegerOop(sign((int64_t)rSize - aSize));
}

// ---- Symbol lookup (432).

constexpr uint32_t narrowLimit = 128;

Oop primFindSymbol(Oop bucket, Oop string) {
  if (!isPointerObject(bucket)) return fail(pfWrongClass);
  if (!isAnyString(string)) return fail(pfBadArgument);
  Oop keyClass = sysOop(byteSymbolClassX);
  const uint8_t *key = bytesOf(hdr(string));
  uint32_t keyBytes = byteSize(hdr(string));
  uint8_t narrow[narrowLimit];
  if (isTwoByteString(string)) {
    uint32_t n = keyBytes / 2;
    const uint16_t *units = (const uint16_t *)key;
    bool wide = false;
    for (uint32_t i = 0; i < n && !wide; i++) wide = units[i] > 255;
    if (wide) {
      keyClass = sysOop(twoByteSymbolClassX);
    } else if (n <= narrowLimit) {
      for (uint32_t i = 0; i < n; i++) narrow[i] = (uint8_t)units[i];
      key = narrow;
      keyBytes = n;
    } else {
      return fail(pfBadArgument);
    }
  }
  const Oop *slots = slotsOf(hdr(bucket));
  for (uint32_t i = namedSlotsOf(bucket), n = slotCount(hdr(bucket)); i < n; i++) {
    Oop s = slots[i];
    if (!isHeapOop(s) || hdr(s)->classWord != keyClass || hasPointers(hdr(s))) continue;
    if (byteSize(hdr(s)) == keyBytes && (keyBytes == 0 || memcmp(bytesOf(hdr(s)), key, keyBytes) == 0)) return s;
  }
  return nilOop();
}

}  // namespace

void addBulkPrimitives(void) {
  addCPrimitive(105, primReplaceBytes, 4);
  addCPrimitive(559, primReplaceFromBytes, 4);
  addCPrimitive(558, primReplaceTranslated, 5);
  addCPrimitive(450, primReplaceSlots, 4);
  addCPrimitive(422, primReplaceFirst, 4);
  addCPrimitive(344, primIndexOf<uint16_t, true>, 3);
  addCPrimitive(345, primIndexOf<uint16_t, false>, 3);
  addCPrimitive(418, primIndexOf<uint8_t, true>, 3);
  addCPrimitive(419, primIndexOf<uint8_t, false>, 3);
  addCPrimitive(223, primBytesEqual, 1);
  addCPrimitive(417, primCompare, 1);
  addCPrimitive(432, primFindSymbol, 1);
}

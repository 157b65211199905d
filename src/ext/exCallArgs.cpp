// The conversions both i386 C calls share (see the header). Every write
// into an argument area is checked against its size: the image gives the
// room for structures passed by value (the extra byte count), and a
// structure larger than that room is refused rather than written past it.
// Objects whose own bytes C receives are moved to fixed space first, so a
// callback that collects cannot move them under C.
#include "ext/exCallArgs.h"

#include <cstring>

#include "ext/exCallC.h"
#include "ext/exCallSup.h"
#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "stack/stackZone.h"

static const char thisFile[] = "src/ext/exCallArgs";

bool CallArea::put(const void *bytes, uint32_t n) {
  uint32_t rounded = (n + 3) & ~3u;
  if (used + rounded > size || used + rounded < used) return false;
  memset(base + used, 0, rounded);
  memcpy(base + used, bytes, n);
  used += rounded;
  return true;
}

namespace {

bool isByteObject(Oop o) { return isHeapOop(o) && !hasPointers(hdr(o)); }
uint32_t bodyAddress(Oop o) { return (uint32_t)(uintptr_t)bytesOf(hdr(o)); }

// The address of a byte object's own bytes for C that keeps it while
// Smalltalk may run (a callback collects and moves objects): the body is
// moved to fixed space first. False when no room can be had there.
bool pinnedBodyAddress(Oop o, uint32_t *address) {
  if (!promoteToFixedSpace(o)) return false;
  *address = bodyAddress(o);
  return true;
}

// A C pointer family object's slot 0.
bool pointerSlot(Oop o, uint32_t *address) {
  if (slotCount(hdr(o)) < 1) return false;
  Oop v = slotsOf(hdr(o))[0];
  int32_t s;
  if (oopToQ32(v, address)) return true;
  if (oopToSq32(v, &s)) {
    *address = (uint32_t)s;
    return true;
  }
  return false;
}

// Steps 4 and 5 of the address rules: pointer family, datum, nil.
bool pointerObjectAddress(Oop o, uint32_t *address) {
  if (o == nilOop()) {
    *address = 0;
    return true;
  }
  if (isCPointerFamily(o)) return pointerSlot(o, address);
  if (CDatumClassX >= 0 && isCDatum(o)) {
    if (slotCount(hdr(o)) < 1) return false;
    Oop bytes = slotsOf(hdr(o))[0];
    if (!isByteObject(bytes) || !isKindOf(bytes, sysOop(cDataClassX))) return false;
    return pinnedBodyAddress(bytes, address);
  }
  return false;
}

bool addressArgument(Oop o, uint32_t *address) {
  if (isSmallInteger(o)) {
    *address = (uint32_t)smallIntegerValue(o);
    return true;
  }
  if (isCharacter(o)) {
    *address = characterValue(o);
    return true;
  }
  if (isStringForC(o)) {
    *address = coerceToCStringPinned(o);
    return *address != 0;
  }
  if (isByteObject(o)) {
    Oop cls = classOf(o);
    if (byteSize(hdr(o)) == 4 &&
        (cls == sysOop(largePositiveIntegerClassX) || cls == sysOop(largeNegativeIntegerClassX)))
      return stOopToCValue(address, o, 4);
    return pinnedBodyAddress(o, address);
  }
  return pointerObjectAddress(o, address);
}

bool rawBytesArgument(Oop o, uint32_t *address) {
  if (!isHeapOop(o)) return false;
  if (isByteObject(o)) return pinnedBodyAddress(o, address);
  return pointerObjectAddress(o, address);
}

}  // namespace

bool doubleOfObject(Oop o, double *d) {
  if (isSmallInteger(o)) {
    *d = smallIntegerValue(o);
    return true;
  }
  if (!isByteObject(o)) return false;
  Oop cls = classOf(o);
  if (cls == sysOop(floatClassX) && byteSize(hdr(o)) == 4) {
    float f;
    memcpy(&f, bytesOf(hdr(o)), 4);
    *d = f;
    return true;
  }
  if (cls == sysOop(doubleClassX) && byteSize(hdr(o)) == 8) {
    memcpy(d, bytesOf(hdr(o)), 8);
    return true;
  }
  return false;
}

namespace {

bool integerArgument(Oop o, uint32_t *w) {
  if (isSmallInteger(o)) *w = (uint32_t)smallIntegerValue(o);
  else if (isCharacter(o)) *w = characterValue(o);
  else return stOopToCValue(w, o, 4);
  return true;
}

bool booleanArgument(Oop o, uint64_t *b) {
  if (o == trueOop()) *b = 1;
  else if (o == falseOop()) *b = 0;
  else return false;
  return true;
}

}  // namespace

ArgResult appendCallArgument(CallArea &area, uint32_t kind, Oop o) {
  switch (kind) {
    case ckSInt8: case ckUInt8: case ckSInt16: case ckUInt16:
    case ckSInt32: case ckUInt32: case ckSLong: case ckULong: {
      uint32_t w;
      return integerArgument(o, &w) && area.putWord(w) ? ArgResult::ok : ArgResult::refused;
    }
    case ckFloat: {
      double d;
      if (!doubleOfObject(o, &d)) return ArgResult::refused;
      float f = (float)d;
      return area.put(&f, 4) ? ArgResult::ok : ArgResult::refused;
    }
    case ckDouble: case ckDouble2: {
      double d;
      return doubleOfObject(o, &d) && area.put(&d, 8) ? ArgResult::ok : ArgResult::refused;
    }
    case ckAddress11: case ckAddress12: case ckPointer: case ckAddress16:
    case ckAddress20: case ckAddress21: case ckAddress22: case ckRawBytes: {
      uint32_t a;
      bool ok = kind == ckRawBytes ? rawBytesArgument(o, &a) : addressArgument(o, &a);
      if (!ok) return ArgResult::refused;
      // C must not write into the bytes of an immutable object.
      if (isByteObject(o) && isImmutableObj(hdr(o)) && a == bodyAddress(o)) return ArgResult::immutable;
      return area.putWord(a) ? ArgResult::ok : ArgResult::refused;
    }
    case ckOop: return area.putWord(o) ? ArgResult::ok : ArgResult::refused;
    case ckStruct: {
      if (!isCComposite(o) || slotCount(hdr(o)) < 1) return ArgResult::refused;
      Oop bytes = slotsOf(hdr(o))[0];
      if (!isByteObject(bytes)) return ArgResult::refused;
      return area.put(bytesOf(hdr(bytes)), byteSize(hdr(bytes))) ? ArgResult::ok : ArgResult::refused;
    }
    case ckSInt64: case ckUInt64: {
      int64_t v;
      if (isSmallInteger(o)) v = smallIntegerValue(o);
      else if (isCharacter(o)) v = characterValue(o);
      else if (!stOopToCValue(&v, o, 8)) return ArgResult::refused;
      return area.put(&v, 8) ? ArgResult::ok : ArgResult::refused;
    }
    case ckBool8: case ckBool16: case ckBool32: case ckBool32b: {
      uint64_t b;
      return booleanArgument(o, &b) && area.putWord((uint32_t)b) ? ArgResult::ok : ArgResult::refused;
    }
    case ckBool64: {
      uint64_t b;
      return booleanArgument(o, &b) && area.put(&b, 8) ? ArgResult::ok : ArgResult::refused;
    }
    default: return ArgResult::refused;
  }
}

Oop callArgumentAt(uint32_t i, uint32_t count, uint32_t registerCount, const Oop *words) {
  int32_t k = (int32_t)(count > registerCount ? count - registerCount : 0) - (int32_t)i;
  if (k > 0) return words[k];
  return -k == 0 ? currentStack->savedEsi : currentStack->savedEdi;
}

Oop failCallWith(CallCError *error, int32_t code, uint32_t detail) {
  error->code = code;
  error->detail1 = detail;
  return 0;
}

namespace {

bool holderHasBytes(Oop holder, uint32_t bytes) {
  return isByteObject(holder) && byteSize(hdr(holder)) == bytes;
}

// The pointer result into slot 0 of the preallocated holder.
Oop pointerResult(uint32_t address, CallCError *error) {
  Oop holder = calloutResult;
  if (!isHeapOop(holder) || holder == nilOop() || !hasPointers(hdr(holder)) || slotCount(hdr(holder)) < 1)
    return failCallWith(error, ceNoMemory);
  Oop value = cUnsignedToOop(address, 0);
  if (!value) return failCallWith(error, ceNoMemory);
  storeSlot(hdr(holder), 0, value, thisFile, __LINE__);
  return holder;
}

Oop integerResult(Oop value, CallCError *error) { return value ? value : failCallWith(error, ceNoMemory); }

}  // namespace

Oop convertCallResult(uint32_t kind, const CallOut &r, const uint8_t *structure, uint32_t structureSize,
                      uint32_t errorWord, CallCError *error) {
  switch (kind) {
    case ckSInt8: return smallIntegerOop((int8_t)r.eax);
    case ckUInt8: return smallIntegerOop((uint8_t)r.eax);
    case ckSInt16: return smallIntegerOop((int16_t)r.eax);
    case ckUInt16: return smallIntegerOop((uint16_t)r.eax);
    case ckSInt32: case ckSLong:
      return integerResult(cSignedToOop(r.eax, (int32_t)r.eax < 0 ? 0xffffffffu : 0), error);
    case ckUInt32: case ckULong: return integerResult(cUnsignedToOop(r.eax, 0), error);
    case ckSInt64: return integerResult(cSignedToOop(r.eax, r.edx), error);
    case ckUInt64: return integerResult(cUnsignedToOop(r.eax, r.edx), error);
    case ckFloat: {
      if (!holderHasBytes(calloutResult, 4)) return failCallWith(error, ceNoMemory);
      float f = (float)r.st0;
      memcpy(bytesOf(hdr(calloutResult)), &f, 4);
      return calloutResult;
    }
    case ckDouble: case ckDouble2: {
      if (!holderHasBytes(calloutResult, 8)) return failCallWith(error, ceNoMemory);
      memcpy(bytesOf(hdr(calloutResult)), &r.st0, 8);
      return calloutResult;
    }
    case ckAddress11: case ckAddress12: case ckPointer: case ckAddress16:
    case ckRawBytes: case ckAddress20: case ckAddress21: case ckAddress22:
      return pointerResult(r.eax, error);
    case ckOop: return r.eax;
    case ckStruct: {
      Oop holder = calloutResult;
      if (!isHeapOop(holder) || holder == nilOop() || !hasPointers(hdr(holder)) || slotCount(hdr(holder)) < 1)
        return failCallWith(error, ceNoMemory);
      Oop bytes = slotsOf(hdr(holder))[0];
      if (!isByteObject(bytes)) return failCallWith(error, ceNoMemory);
      uint32_t n = byteSize(hdr(bytes)) < structureSize ? byteSize(hdr(bytes)) : structureSize;
      memcpy(bytesOf(hdr(bytes)), structure, n);
      return holder;
    }
    case ckVoid: return nilOop();
    case ckBool8: return booleanOop((uint8_t)r.eax != 0);
    case ckBool16: return booleanOop((uint16_t)r.eax != 0);
    case ckBool32: case ckBool32b: return booleanOop(r.eax != 0);
    case ckBool64: return booleanOop((r.eax | r.edx) != 0);
    case ckHResult:
      if ((int32_t)r.eax < 0) return failCallWith(error, ceHResult, r.eax);
      return integerResult(cSignedToOop(r.eax, 0), error);
    case ckErrnoInt:
      if (r.eax == 0xffffffffu) return failCallWith(error, ceOsError, errorWord);
      return integerResult(cUnsignedToOop(r.eax, 0), error);
    case ckLastErrorInt:
      if (r.eax == 0) return failCallWith(error, ceOsError, errorWord);
      return integerResult(cUnsignedToOop(r.eax, 0), error);
    default: return failCallWith(error, ceUnsupported);
  }
}

namespace {
constexpr uint32_t allOnes = 0xffffffffu;
}  // namespace

int answerAllOnes(uint32_t resultKind, CallbackAnswer *a) {
  a->eax = a->edx = allOnes;
  uint64_t bits = ~0ull;
  memcpy(&a->st0, &bits, 8);
  if (resultKind == ckFloat) return caFloat;
  if (resultKind == ckDouble) return caDouble;
  return caInteger;
}

namespace {

// An answer as a 32-bit word for the integer and address kinds.
bool wordOfAnswer(Oop answer, uint32_t *w) {
  if (isSmallInteger(answer)) {
    *w = (uint32_t)smallIntegerValue(answer);
    return true;
  }
  return stOopToCValue(w, answer, 4);
}

uint32_t addressOfAnswer(Oop answer) {
  uint32_t a;
  if (isSmallInteger(answer)) return (uint32_t)smallIntegerValue(answer);
  if (!isHeapOop(answer) || answer == nilOop()) return 0;
  if (isCPointerFamily(answer)) return pointerSlot(answer, &a) ? a : 0;
  if (isByteObject(answer) && byteSize(hdr(answer)) == 4 && stOopToCValue(&a, answer, 4) &&
      (classOf(answer) == sysOop(largePositiveIntegerClassX) || classOf(answer) == sysOop(largeNegativeIntegerClassX)))
    return a;
  if (isStringForC(answer)) return coerceToCStringPinned(answer);
  if (isByteObject(answer)) return pinnedBodyAddress(answer, &a) ? a : 0;
  return 0;
}

// The bytes of a composite answer (slot 0 of a C composite), or null.
const uint8_t *compositeBytes(Oop answer, uint32_t *n) {
  if (!isCComposite(answer) || slotCount(hdr(answer)) < 1) return nullptr;
  Oop bytes = slotsOf(hdr(answer))[0];
  if (!isByteObject(bytes)) return nullptr;
  *n = byteSize(hdr(bytes));
  return bytesOf(hdr(bytes));
}

}  // namespace

int convertCallbackAnswer(uint32_t kind, uint32_t resultSize, void *structureOut, Oop answer, CallbackAnswer *a) {
  a->eax = a->edx = 0;
  a->st0 = 0;
  switch (kind) {
    case ckFloat: case ckDouble: {
      double d;
      a->st0 = doubleOfObject(answer, &d) ? d : 0.0;
      return kind == ckFloat ? caFloat : caDouble;
    }
    case ckAddress11: case ckAddress12: case ckPointer: case ckAddress16:
    case ckRawBytes: case ckAddress20: case ckAddress21: case ckAddress22:
      a->eax = addressOfAnswer(answer);
      return caInteger;
    case ckStruct: {
      uint32_t n;
      const uint8_t *bytes = compositeBytes(answer, &n);
      if (bytes && structureOut) memcpy(structureOut, bytes, n < resultSize ? n : resultSize);
      a->eax = (uint32_t)(uintptr_t)structureOut;
      return caInteger;
    }
    case callbackStructInRegisters: {
      uint32_t n;
      const uint8_t *bytes = compositeBytes(answer, &n);
      uint8_t pair[8] = {};
      uint32_t limit = resultSize < 8 ? resultSize : 8;
      if (bytes) memcpy(pair, bytes, n < limit ? n : limit);
      memcpy(&a->eax, pair, 4);
      memcpy(&a->edx, pair + 4, 4);
      return caInteger;
    }
    case ckVoid: return caInteger;
    case ckSInt64: case ckUInt64: {
      int64_t v;
      if (isSmallInteger(answer)) v = smallIntegerValue(answer);
      else if (!stOopToCValue(&v, answer, 8)) v = -1;
      a->eax = (uint32_t)v;
      a->edx = (uint32_t)((uint64_t)v >> 32);
      return caInteger;
    }
    case ckBool8: case ckBool16: case ckBool32: case ckBool32b: case ckBool64:
      a->eax = answer == trueOop() ? 1 : 0;
      return caInteger;
    default:
      if (!wordOfAnswer(answer, &a->eax)) a->eax = allOnes;
      return caInteger;
  }
}

Oop copyCallbackArgBytes(uint32_t count, const uint8_t *kinds, const uint32_t *sizes, uint32_t total,
                         uint32_t arguments) {
  ObjectHeader *h = allocVSObj(sysOop(cDataClassX), total);
  if (!h) return nilOop();
  uint8_t *out = bytesOf(h);
  uint8_t *end = out + total;
  const uint8_t *in = (const uint8_t *)(uintptr_t)arguments;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t kind = kinds[i], size = sizes[i], need;
    switch (kind) {
      case ckSInt8: case ckUInt8: case ckBool8: need = 1; break;
      case ckSInt16: case ckUInt16: case ckAddress11: case ckAddress20: case ckBool16: need = 2; break;
      case ckDouble: case ckSInt64: case ckUInt64: case ckBool64: need = 8; break;
      case ckStruct: need = size; break;
      case ckDouble2: case ckNone14: case ckVoid: case ckNone23: return nilOop();
      default:
        if (kind >= ckHResult) return nilOop();
        need = 4;
    }
    if (size != need || (uint32_t)(end - out) < size) return nilOop();
    memcpy(out, in, size);
    out += size;
    in += size <= 4 ? 4 : (size + 3) & ~3u;
  }
  return oopOf(h);
}

void storeWorkerResult(uint32_t kind, const CallOut &out, uint8_t *r) {
  switch (kind) {
    case ckSInt8: case ckUInt8: case ckBool8: r[0] = (uint8_t)out.eax; break;
    case ckSInt16: case ckUInt16: case ckBool16: { uint16_t v = (uint16_t)out.eax; memcpy(r, &v, 2); break; }
    case ckFloat: { float v = (float)out.st0; memcpy(r, &v, 4); break; }
    case ckDouble: case ckDouble2: memcpy(r, &out.st0, 8); break;
    case ckSInt64: case ckUInt64: case ckBool64: case callbackStructInRegisters:
      memcpy(r, &out.eax, 4);
      memcpy(r + 4, &out.edx, 4);
      break;
    case ckStruct: break;
    default: memcpy(r, &out.eax, 4); break;
  }
}

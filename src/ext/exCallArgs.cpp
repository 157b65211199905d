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

static const char reportedPath[] = "src/ext/exCallArgs";

// Appends n bytes padded with zeros to whole 4-byte words, so the next argument starts on a word:
// 6 bytes take 8, the last two zero. The second comparison refuses a sum that wraps past 32 bits.
// On refusal neither the area nor used changes.
bool CallArea::put(const void *bytes, uint32_t n) {
  uint32_t rounded = (n + 3) & ~3u;
  if (used + rounded > size || used + rounded < used) return false;
  memset(base + used, 0, rounded);
  memcpy(base + used, bytes, n);
  used += rounded;
  return true;
}

namespace {

// The heap test must come first, as an immediate value has no header to read.
bool isByteObject(Oop o) { return isHeapOop(o) && !hasPointers(hdr(o)); }
uint32_t bodyAddress(Oop o) { return (uint32_t)(uintptr_t)bytesOf(hdr(o)); }

// The address of a byte object's own bytes for C that keeps it while
// Smalltalk may run (a callback collects and moves objects): the body is
// moved to fixed space first. False when no room can be had there.
bool pinnedBodyAddress(Oop o, uint32_t *address) {
  // The address is taken after the move, because the move changes it.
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
  // A value that the unsigned conversion refuses may still fit a signed word; the cast keeps its
  // bits, so -4 becomes 0xfffffffc.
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
  // The class index is -1 until primitive 336 registers the C type classes. A datum keeps its
  // bytes in a separate object in slot 0, and that object is the one pinned, not the datum itself.
  if (CDatumClassX >= 0 && isCDatum(o)) {
    if (slotCount(hdr(o)) < 1) return false;
    Oop bytes = slotsOf(hdr(o))[0];
    if (!isByteObject(bytes) || !isKindOf(bytes, sysOop(cDataClassX))) return false;
    return pinnedBodyAddress(bytes, address);
  }
  return false;
}

// Turns an argument into the word C sees as an address. Immediate values pass as numbers and the
// rest by where their bytes lie. Strings are tested before plain byte objects so that they go
// through coerceToCStringPinned instead of passing their raw body. On false the caller must not
// use *address.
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
    // A 4-byte large integer is itself the address, so its value is passed and not the place where
    // its bytes lie.
    if (byteSize(hdr(o)) == 4 &&
        (cls == sysOop(largePositiveIntegerClassX) || cls == sysOop(largeNegativeIntegerClassX)))
      return stOopToCValue(address, o, 4);
    return pinnedBodyAddress(o, address);
  }
  return pointerObjectAddress(o, address);
}

// Unlike addressArgument, this refuses immediate values and does no conversion: a byte object, a
// large integer included, passes the address of its own body.
bool rawBytesArgument(Oop o, uint32_t *address) {
  if (!isHeapOop(o)) return false;
  if (isByteObject(o)) return pinnedBodyAddress(o, address);
  return pointerObjectAddress(o, address);
}

}  // namespace

// Both the class and the size must match before the bytes are copied, so an object of an
// unexpected length is refused rather than read past its end. On false *d is left unset, and
// callers supply their own fallback.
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

// Small integers and characters are handled here; any other object must convert to exactly one
// 4-byte word or is refused.
bool integerArgument(Oop o, uint32_t *w) {
  if (isSmallInteger(o)) *w = (uint32_t)smallIntegerValue(o);
  else if (isCharacter(o)) *w = characterValue(o);
  else return stOopToCValue(w, o, 4);
  return true;
}

// Just the true and false objects count; numbers and nil are refused. The 64-bit result serves
// both boolean widths, and the caller narrows it for the 32-bit one.
bool booleanArgument(Oop o, uint64_t *b) {
  if (o == trueOop()) *b = 1;
  else if (o == falseOop()) *b = 0;
  else return false;
  return true;
}

}  // namespace

// Each case converts first and writes to the area last, so the area grows only when the answer is
// ok. A refused or immutable argument may still have been moved to fixed space by then.
ArgResult appendCallArgument(CallArea &area, uint32_t kind, Oop o) {
  CArgClass c = argClassOf(kind);
  switch (c) {
    case CArgClass::integer: {
      uint32_t w;
      return integerArgument(o, &w) && area.putWord(w) ? ArgResult::ok : ArgResult::refused;
    }
    case CArgClass::float32: {
      double d;
      if (!doubleOfObject(o, &d)) return ArgResult::refused;
      // The value is narrowed and takes one word, not the two of a double.
      float f = (float)d;
      return area.put(&f, 4) ? ArgResult::ok : ArgResult::refused;
    }
    case CArgClass::float64: {
      double d;
      return doubleOfObject(o, &d) && area.put(&d, 8) ? ArgResult::ok : ArgResult::refused;
    }
    // The immutability test compares the address with the object's own body. An immutable large
    // integer passed by value, or a string whose converted bytes lie elsewhere, is therefore still
    // accepted.
    case CArgClass::address: case CArgClass::rawBytes: {
      uint32_t a;
      bool ok = c == CArgClass::rawBytes ? rawBytesArgument(o, &a) : addressArgument(o, &a);
      if (!ok) return ArgResult::refused;
      // C must not write into the bytes of an immutable object.
      if (isByteObject(o) && isImmutableObj(hdr(o)) && a == bodyAddress(o)) return ArgResult::immutable;
      return area.putWord(a) ? ArgResult::ok : ArgResult::refused;
    }
    case CArgClass::object: return area.putWord(o) ? ArgResult::ok : ArgResult::refused;
    case CArgClass::structure: {
      // The structure's bytes are copied into the area, so the object need not be pinned; its
      // length comes from the object, and put refuses it when the room is too small.
      if (!isCComposite(o) || slotCount(hdr(o)) < 1) return ArgResult::refused;
      Oop bytes = slotsOf(hdr(o))[0];
      if (!isByteObject(bytes)) return ArgResult::refused;
      return area.put(bytesOf(hdr(bytes)), byteSize(hdr(bytes))) ? ArgResult::ok : ArgResult::refused;
    }
    case CArgClass::integer64: {
      int64_t v;
      // Small integers and characters widen to 64 bits by value, so a negative one keeps its sign
      // across both words.
      if (isSmallInteger(o)) v = smallIntegerValue(o);
      else if (isCharacter(o)) v = characterValue(o);
      else if (!stOopToCValue(&v, o, 8)) return ArgResult::refused;
      return area.put(&v, 8) ? ArgResult::ok : ArgResult::refused;
    }
    case CArgClass::boolean: {
      uint64_t b;
      return booleanArgument(o, &b) && area.putWord((uint32_t)b) ? ArgResult::ok : ArgResult::refused;
    }
    case CArgClass::boolean64: {
      uint64_t b;
      return booleanArgument(o, &b) && area.put(&b, 8) ? ArgResult::ok : ArgResult::refused;
    }
    case CArgClass::refused: break;
  }
  return ArgResult::refused;
}

Oop callArgumentAt(uint32_t i, uint32_t count, uint32_t registerCount, const Oop *words) {
  // k is the 1-based index into words. With 5 arguments and 2 in registers, arguments 0 to 2 are
  // words[3], words[2] and words[1]; argument 3 gives k = 0 and comes from savedEsi, argument 4
  // gives k = -1 and comes from savedEdi. With no register arguments k stays above 0, so words[0]
  // is not read.
  int32_t k = (int32_t)(count > registerCount ? count - registerCount : 0) - (int32_t)i;
  if (k > 0) return words[k];
  return -k == 0 ? currentStack->savedEsi : currentStack->savedEdi;
}

// Answers 0 so that callers can return it directly; 0 in place of an object is what callOut takes
// as failure, and it then reads the error record.
Oop failCallWith(CallCError *error, int32_t code, uint32_t detail) {
  error->code = code;
  error->detail1 = detail;
  return 0;
}

namespace {

// Checks the preallocated holder before a float is copied into it, so that the copy cannot run
// past its body.
bool holderHasBytes(Oop holder, uint32_t bytes) {
  return isByteObject(holder) && byteSize(hdr(holder)) == bytes;
}

// The pointer result into slot 0 of the preallocated holder.
Oop pointerResult(uint32_t address, CallCError *error) {
  // The holder is read from calloutResult here, after the call, since a callback may have moved it
  // meanwhile.
  Oop holder = calloutResult;
  if (!isHeapOop(holder) || holder == nilOop() || !hasPointers(hdr(holder)) || slotCount(hdr(holder)) < 1)
    return failCallWith(error, ceNoMemory);
  Oop value = cUnsignedToOop(address, 0);
  if (!value) return failCallWith(error, ceNoMemory);
  storeSlot(hdr(holder), 0, value, reportedPath, __LINE__);
  return holder;
}

// A conversion that answers 0 could not make its number object, which is reported as lack of
// memory.
Oop integerResult(Oop value, CallCError *error) { return value ? value : failCallWith(error, ceNoMemory); }

// EDX is widened before the shift; shifting a 32-bit value by 32 would be undefined. Narrower
// kinds use just the low bytes, chosen by kindBytes.
uint64_t registerPair(const CallOut &r) { return r.eax | (uint64_t)r.edx << 32; }

}  // namespace

// Picks the registers to read by the result's class. Floats, addresses and structures fill the
// holder made before the call, while integers get a new object where needed. The operating system
// kinds turn a C failure value into a failed call.
Oop convertCallResult(uint32_t kind, const CallOut &r, const uint8_t *structure, uint32_t structureSize,
                      uint32_t errorWord, CallCError *error) {
  switch (resultClassOf(kind)) {
    case CResultClass::signedInteger: case CResultClass::unsignedInteger:
      return integerResult(cIntegerToOop(registerPair(r), kindBytes(kind), isSignedKind(kind)), error);
    case CResultClass::float32: {
      if (!holderHasBytes(calloutResult, 4)) return failCallWith(error, ceNoMemory);
      // st0 holds a double whatever the kind, so a float result is narrowed before its 4 bytes are
      // stored.
      float f = (float)r.st0;
      memcpy(bytesOf(hdr(calloutResult)), &f, 4);
      return calloutResult;
    }
    case CResultClass::float64: {
      if (!holderHasBytes(calloutResult, 8)) return failCallWith(error, ceNoMemory);
      memcpy(bytesOf(hdr(calloutResult)), &r.st0, 8);
      return calloutResult;
    }
    case CResultClass::address: return pointerResult(r.eax, error);
    case CResultClass::object: return r.eax;
    case CResultClass::structure: {
      Oop holder = calloutResult;
      if (!isHeapOop(holder) || holder == nilOop() || !hasPointers(hdr(holder)) || slotCount(hdr(holder)) < 1)
        return failCallWith(error, ceNoMemory);
      Oop bytes = slotsOf(hdr(holder))[0];
      if (!isByteObject(bytes)) return failCallWith(error, ceNoMemory);
      // Copies the smaller of the two sizes, so neither the holder's bytes nor the structure is
      // overrun.
      uint32_t n = byteSize(hdr(bytes)) < structureSize ? byteSize(hdr(bytes)) : structureSize;
      memcpy(bytesOf(hdr(bytes)), structure, n);
      return holder;
    }
    case CResultClass::none: return nilOop();
    case CResultClass::boolean: return booleanOop(cBooleanValue(registerPair(r), kindBytes(kind)));
    case CResultClass::hResult:
      // The top bit marks failure: 0x80004005 is negative as a signed word and fails with that
      // value as the detail, while 0 and positive codes are answered as integers.
      if ((int32_t)r.eax < 0) return failCallWith(error, ceHResult, r.eax);
      return integerResult(cSignedToOop(r.eax, 0), error);
    case CResultClass::errnoInt:
      // Here -1 is the failure value and errorWord carries the cause; in the next case it is 0
      // instead.
      if (r.eax == 0xffffffffu) return failCallWith(error, ceOsError, errorWord);
      return integerResult(cUnsignedToOop(r.eax, 0), error);
    case CResultClass::lastErrorInt:
      if (r.eax == 0) return failCallWith(error, ceOsError, errorWord);
      return integerResult(cUnsignedToOop(r.eax, 0), error);
    case CResultClass::refused: case CResultClass::refusedAddress: break;
  }
  return failCallWith(error, ceUnsupported);
}

namespace {
constexpr uint32_t allOnes = 0xffffffffu;
}  // namespace

// Fills both integer registers and st0, so the answer is all ones whichever one C reads. As a
// double the pattern is a NaN, so it is copied as bits. The code returned names the register class
// that the result kind uses.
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

// Cannot report failure to C, so whatever has no address becomes 0. The order matters: nil is
// ruled out before the pointer tests, and a 4-byte large integer is taken as a number before the
// byte object case could pass its body.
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
  // The pointer leads into the object itself and holds only while that object stays in place, so
  // callers copy from it at once. *n is set only when the answer is not null.
  if (!isCComposite(answer) || slotCount(hdr(answer)) < 1) return nullptr;
  Oop bytes = slotsOf(hdr(answer))[0];
  if (!isByteObject(bytes)) return nullptr;
  *n = byteSize(hdr(bytes));
  return bytesOf(hdr(bytes));
}

}  // namespace

// Gives C an answer even when the object does not fit the kind: 0.0 for float and double, 0 for an
// address, all ones for an integer. The registers are cleared first, so one that a case does not
// set reads as 0.
int convertCallbackAnswer(uint32_t kind, uint32_t resultSize, void *structureOut, Oop answer, CallbackAnswer *a) {
  a->eax = a->edx = 0;
  a->st0 = 0;
  if (kind == callbackStructInRegisters) {
    uint32_t n;
    const uint8_t *bytes = compositeBytes(answer, &n);
    // The zeroed pair pads short structures: 6 bytes fill EAX and the low half of EDX, and the
    // rest of EDX is 0. An answer that is no composite gives 0 in both.
    uint8_t pair[8] = {};
    uint32_t limit = resultSize < 8 ? resultSize : 8;
    if (bytes) memcpy(pair, bytes, n < limit ? n : limit);
    memcpy(&a->eax, pair, 4);
    memcpy(&a->edx, pair + 4, 4);
    return caInteger;
  }
  switch (resultClassOf(kind)) {
    case CResultClass::float32: case CResultClass::float64: {
      if (kind == ckDouble2) break;  // the second double code answers C a 32-bit word
      double d;
      a->st0 = doubleOfObject(answer, &d) ? d : 0.0;
      return kind == ckFloat ? caFloat : caDouble;
    }
    case CResultClass::address: a->eax = addressOfAnswer(answer); return caInteger;
    case CResultClass::structure: {
      uint32_t n;
      const uint8_t *bytes = compositeBytes(answer, &n);
      if (bytes && structureOut) memcpy(structureOut, bytes, n < resultSize ? n : resultSize);
      // C expects the hidden structure pointer back in EAX, even when there were no bytes to copy.
      a->eax = (uint32_t)(uintptr_t)structureOut;
      return caInteger;
    }
    case CResultClass::none: return caInteger;
    case CResultClass::signedInteger: case CResultClass::unsignedInteger: {
      // Only 8-byte kinds need both registers; narrower ones leave the switch for the 32-bit
      // conversion at the end.
      if (kindBytes(kind) != 8) break;
      int64_t v;
      if (isSmallInteger(answer)) v = smallIntegerValue(answer);
      else if (!stOopToCValue(&v, answer, 8)) v = -1;
      a->eax = (uint32_t)v;
      a->edx = (uint32_t)((uint64_t)v >> 32);
      return caInteger;
    }
    // Any object other than true counts as false, with no error.
    case CResultClass::boolean: a->eax = answer == trueOop() ? 1 : 0; return caInteger;
    default: break;
  }
  // Reached by the cases that break out above, ckDouble2 among them.
  if (!wordOfAnswer(answer, &a->eax)) a->eax = allOnes;
  return caInteger;
}

// Packs the arguments without padding, although C laid them out in whole words. A 6-byte structure
// followed by a 4-byte integer is read at offsets 0 and 8 but written at 0 and 6, so total is 10.
Oop copyCallbackArgBytes(uint32_t count, const uint8_t *kinds, const uint32_t *sizes, uint32_t total,
                         uint32_t arguments) {
  ObjectHeader *h = allocVSObj(sysOop(cDataClassX), total);
  if (!h) return nilOop();
  uint8_t *out = bytesOf(h);
  uint8_t *end = out + total;
  const uint8_t *in = (const uint8_t *)(uintptr_t)arguments;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t kind = kinds[i], size = sizes[i];
    uint32_t need = argClassOf(kind) == CArgClass::structure ? size : callbackArgumentBytes(kind);
    // A kind with no size of its own, or an empty structure, cannot be copied, so the whole result
    // is nil.
    if (!need) return nilOop();
    // The recorded size must agree with the kind, and the bytes left in the object must hold it;
    // both are checked before the copy.
    if (size != need || (uint32_t)(end - out) < size) return nilOop();
    memcpy(out, in, size);
    out += size;
    in += size <= 4 ? 4 : (size + 3) & ~3u;
  }
  return oopOf(h);
}

// The frame's argument copy must have room for the widest result, since up to 8 bytes go to r with
// no size passed in.
void storeWorkerResult(uint32_t kind, const CallOut &out, uint8_t *r) {
  uint32_t pair[2] = {out.eax, out.edx};
  if (kind == callbackStructInRegisters) {
    memcpy(r, pair, 8);
    return;
  }
  switch (resultClassOf(kind)) {
    case CResultClass::float32: { float v = (float)out.st0; memcpy(r, &v, 4); break; }
    case CResultClass::float64: memcpy(r, &out.st0, 8); break;
    case CResultClass::structure: break;
    case CResultClass::signedInteger: case CResultClass::unsignedInteger: case CResultClass::boolean:
      // i386 stores the low byte first, so the first kindBytes bytes of the pair are the value's
      // low part: a 2-byte result is the low half of EAX.
      memcpy(r, pair, kindBytes(kind));
      break;
    default: memcpy(r, pair, 4); break;
  }
}

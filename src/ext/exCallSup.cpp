// C data and memory primitives.
//
// The image hands raw addresses to these primitives and keeps them valid:
// beyond the null and range checks here, an address is trusted. Where the
// memory is an object's body (a composite's bytes, a field's base that is a
// datum, a string or a byte object, a copy into a byte object), every
// access is checked against the object's size first, since a stray write
// there corrupts the object memory rather than the image's own C data.
#include "ext/exCallSup.h"

#include <cstdlib>
#include <cstring>

#include "ext/exCallC.h"
#include "ext/exCallKinds.h"
#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmAccess.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"
#include "plat/unx86CallC.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

// Moves values between C memory and objects. A primitive checks its operands, turns an address
// holder, an element index or a field record into a plain 32-bit address, and hands it with a kind
// to loadCValue or storeCValue, which switch on the kind. Those two report trouble as a code,
// which the primitive turns into its failure. The table numBytesForKind drives the size checks, so
// initCSupportPrimitives has to fill it before a primitive runs. An address inside an object is
// raw and holds only while the body stays where it is.
static const char reportedPath[] = "src/ext/exCallSup";

namespace {

bool isCDataBytes(Oop o) { return isByteObject(o) && isKindOf(o, sysOop(cDataClassX)); }

// The byte object in slot 0 of a composite or datum, or 0.
Oop heldBytes(Oop holder) {
  if (!isHeapOop(holder) || !hasPointers(hdr(holder)) || slotCount(hdr(holder)) < 1) return 0;
  Oop bytes = slotsOf(hdr(holder))[0];
  return isCDataBytes(bytes) ? bytes : 0;
}

uint32_t bodyAddress(Oop o) { return (uint32_t)(uintptr_t)bytesOf(hdr(o)); }

// Slot 0 of an object of the C pointer family as an address.
int pointerSlotValue(Oop o, uint32_t *address) {
  if (slotCount(hdr(o)) < 1) return 0;
  Oop v = slotsOf(hdr(o))[0];
  int32_t s;
  // The unsigned reading comes first and the signed one takes what it refuses: SmallInteger -1
  // fails oopToQ32, passes oopToSq32 and gives the address 0xFFFFFFFF.
  if (oopToQ32(v, address)) return 1;
  if (oopToSq32(v, &s)) {
    *address = (uint32_t)s;
    return 1;
  }
  return 0;
}

Oop integerOf(int64_t v) {
  if (fitsSmallInteger(v)) return smallIntegerOop((int32_t)v);
  return cSignedToOop((uint32_t)v, (uint32_t)((uint64_t)v >> 32));
}

// A Float or Double of the bytes at a C address. The bytes are read first:
// where the platform checks the address (Windows), an unreadable one is a
// bad argument, not a zero.
Oop newFloatObject(Oop cls, const void *bytes, uint32_t size, int *failure) {
  uint8_t value[8];
  // The failure code is left alone here, so the pfBadArgument that loadCValue set beforehand
  // stands.
  if (pdCopyFromExternalHeap(value, bytes, (int)size) != (int)size) return 0;
  ObjectHeader *h = allocZeroedBytes(cls, size, fImmutable);
  if (!h) {
    *failure = pfNoMemory;
    return 0;
  }
  memcpy(bytesOf(h), value, size);
  return oopOf(h);
}

// A Float, Double or SmallInteger as a double.
bool numberAsDouble(Oop v, double *out) {
  // The class must be Float or Double itself, not a subclass, and the byte size must match before
  // the bytes are copied. Large integers are refused, so storing one as a float kind fails.
  if (isSmallInteger(v)) {
    *out = smallIntegerValue(v);
    return true;
  }
  if (!isByteObject(v)) return false;
  Oop cls = classOf(v);
  if (cls == sysOop(floatClassX) && byteSize(hdr(v)) == 4) {
    float f;
    memcpy(&f, bytesOf(hdr(v)), 4);
    *out = f;
    return true;
  }
  if (cls == sysOop(doubleClassX) && byteSize(hdr(v)) == 8) {
    memcpy(out, bytesOf(hdr(v)), 8);
    return true;
  }
  return false;
}

bool booleanValue(Oop v, uint64_t *out) {
  if (v == trueOop()) *out = 1;
  else if (v == falseOop()) *out = 0;
  else return false;
  return true;
}

// Testing bytes makes a boolean true when any bit of it is set: the two bytes 00 01 count as true.
bool allZero(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// A kind of the memory primitives: a valid kind whose element size is known.
bool sizedKind(Oop kind, uint32_t *k) {
  // validKindOop has to pass before the kind indexes numBytesForKind. A kind of size 0 is refused
  // because its elements would all share one address.
  if (!validKindOop(kind)) return false;
  *k = (uint32_t)smallIntegerValue(kind);
  return numBytesForKind[*k] != 0;
}

}  // namespace

extern "C" {

int isStringForC(Oop o) {
  if (!isByteObject(o)) return 0;
  Oop cls = classOf(o);
  Oop platformClass = sysOop(platformStringClassX);
  return inheritsFrom1(cls, sysOop(byteStringClassX)) || inheritsFrom1(cls, platformClass) ||
         inheritsFrom1(cls, sysOop(twoByteStringClassX));
}

// *made (when asked) is the object whose body the answer is.
static uint32_t coerceString(Oop o, bool pinned, Oop *made = nullptr) {
  // A byte or two-byte string that is not a platform string is converted into a new byte array.
  // Other byte objects are used where they are if a terminator fits, else copied with one more
  // byte. The answer is 0 for an object without bytes and for a failed allocation, promotion or
  // conversion.
  if (!isByteObject(o)) return 0;
  Oop cls = classOf(o);
  uint32_t size = byteSize(hdr(o));
  bool platform = inheritsFrom1(cls, sysOop(platformStringClassX));
  bool twoByte = inheritsFrom1(cls, sysOop(twoByteStringClassX));
  auto fresh = [pinned](Oop c, uint32_t bytes) {
    return pinned ? allocBytesInFixedSpace(c, bytes) : allocVSObj(c, bytes);
  };
  if (!platform && (twoByte || inheritsFrom1(cls, sysOop(byteStringClassX)))) {
    // One byte is set aside for each character and one for the terminator: a two-byte string of 10
    // bytes has length 5 and gets a 6-byte array.
    uint32_t length = twoByte ? size / 2 : size;
    ObjectHeader *copy = fresh(sysOop(byteArrayClassX), length + 1);
    if (!copy) return 0;
    if (!copySubStringToC(o, (char *)bytesOf(copy), length)) return 0;
    bytesOf(copy)[length] = 0;
    if (made) *made = oopOf(copy);
    return bodyAddress(oopOf(copy));
  }
  ObjectHeader *h = hdr(o);
  if (made) *made = o;
  if (sizeCode(h) == sizeCodeFixed) return bodyAddress(o);
  // Bodies are padded to whole words, so a size of 6 leaves room for a terminator at index 6. A
  // size of 8 leaves none and works in place only if the last byte is already 0. Size 0 has
  // neither and gets a 1-byte copy.
  bool inPlace = size % 4 || (size && bytesOf(h)[size - 1] == 0);
  if (inPlace) {
    if (pinned && !promoteToFixedSpace(o)) return 0;
    // Promotion moves the body, so the header is fetched again; the terminator must go into the
    // new place.
    h = hdr(o);
    if (size % 4) bytesOf(h)[size] = 0;  // the padding byte after the last one
    return bodyAddress(o);
  }
  ObjectHeader *copy = fresh(cls, size + 1);
  if (!copy) return 0;
  memcpy(bytesOf(copy), bytesOf(hdr(o)), size);
  bytesOf(copy)[size] = 0;
  if (made) *made = oopOf(copy);
  return bodyAddress(oopOf(copy));
}

uint32_t coerceToCString(Oop o) { return coerceString(o, false); }

uint32_t coerceToCStringPinned(Oop o) { return coerceString(o, true); }

// An address holder resolved; *body (when asked) is the object whose bytes
// the address is, 0 for C memory.
static int resolveCBaseIn(Oop o, uint32_t *address, Oop *body) {
  if (body) *body = 0;
  if (isSmallInteger(o)) {
    *address = (uint32_t)smallIntegerValue(o);
    return 1;
  }
  if (isCharacter(o)) {
    *address = characterValue(o);
    return 1;
  }
  if (!isHeapOop(o)) return 0;
  // Nil resolves to address 0 and succeeds. This lets storeCValue write a null pointer for nil,
  // while fieldAddress turns the 0 into a refusal.
  if (o == nilOop()) {
    *address = 0;
    return 1;
  }
  // Here *body stays 0, so fieldAddress makes no bounds check for a base of the C pointer family.
  if (isCPointerFamily(o)) return pointerSlotValue(o, address);
  if (isCDatum(o)) {
    Oop bytes = heldBytes(o);
    if (!bytes) return 0;
    *address = bodyAddress(bytes);
    if (body) *body = bytes;
    return 1;
  }
  // Strings are byte objects too, so this test must come before the general one, which would give
  // their bytes without a terminator.
  if (isStringForC(o)) {
    *address = coerceString(o, false, body);
    return *address != 0;
  }
  if (isByteObject(o)) {
    int32_t s;
    // A 4-byte large integer is read as an address: signed first, then unsigned for values such as
    // 0x90000000, which exceed the signed range. A 4-byte object of another class is refused by
    // both, so its own bytes are the address.
    if (byteSize(hdr(o)) == 4 && oopToSq32(o, &s)) {
      *address = (uint32_t)s;
    } else if (!oopToQ32(o, address)) {
      *address = bodyAddress(o);
      if (body) *body = o;
    }
    return 1;
  }
  return 0;
}

int resolveCBase(Oop o, uint32_t *address) { return resolveCBaseIn(o, address, nullptr); }

Oop loadCValue(uint32_t address, uint32_t kind, Oop resultClass, Oop referentType, int *failure) {
  *failure = pfBadArgument;
  // Failure is preset to a bad argument, so the plain returns of 0 are refusals; an answer still 0
  // after the switch means that an allocation failed. The cases read the C value before they
  // allocate, so an address inside an object that an allocation might move is still good when it
  // is read. Keep that order when adding a kind.
  if (!address || kind >= (uint32_t)ckHResult) return 0;
  const uint8_t *p = (const uint8_t *)(uintptr_t)address;
  Oop answer = 0;
  switch (kind) {
    case ckSInt8: return smallIntegerOop(*(const int8_t *)p);
    case ckUInt8: return smallIntegerOop(*p);
    case ckSInt16: { int16_t v; memcpy(&v, p, 2); return smallIntegerOop(v); }
    case ckUInt16: { uint16_t v; memcpy(&v, p, 2); return smallIntegerOop(v); }
    case ckSInt32: case ckSLong: { int32_t v; memcpy(&v, p, 4); answer = integerOf(v); break; }
    case ckUInt32: case ckULong: { uint32_t v; memcpy(&v, p, 4); answer = cUnsignedToOop(v, 0); break; }
    case ckFloat: return newFloatObject(sysOop(floatClassX), p, 4, failure);
    case ckDouble: return newFloatObject(sysOop(doubleClassX), p, 8, failure);
    // The result class needs at least two named slots because the address goes into slot 0 and the
    // referent type into slot 1.
    case ckPointer: {
      // An instance of anything but a class could be sent nothing.
      if (!isInstantiableClass(resultClass) || namedSlotsOfFormat(classFormat(resultClass)) < 2) return 0;
      uint32_t v;
      memcpy(&v, p, 4);
      Oop value = cUnsignedToOop(v, 0);
      if (!value) break;
      // The address object is made before the instance, so a failure there leaves no half-filled
      // instance behind.
      ObjectHeader *h = allocFSObj(resultClass);
      if (!h) break;
      storeSlot(h, 0, value, reportedPath, __LINE__);
      storeSlot(h, 1, referentType, reportedPath, __LINE__);
      return oopOf(h);
    }
    case ckSInt64: { uint32_t w[2]; memcpy(w, p, 8); answer = cSignedToOop(w[0], w[1]); break; }
    case ckUInt64: { uint32_t w[2]; memcpy(w, p, 8); answer = cUnsignedToOop(w[0], w[1]); break; }
    case ckBool8: return booleanOop(!allZero(p, 1));
    case ckBool16: return booleanOop(!allZero(p, 2));
    case ckBool32: case ckBool32b: return booleanOop(!allZero(p, 4));
    case ckBool64: return booleanOop(!allZero(p, 8));
    default: return 0;
  }
  if (!answer) *failure = pfNoMemory;
  return answer;
}

// Success is -1 because callers take a code of 0 or more as a failure. The value is converted
// before the write, so a refused one leaves the memory as it was.
int storeCValue(uint32_t address, uint32_t kind, Oop value) {
  if (!address) return pfBadArgument;
  uint8_t *p = (uint8_t *)(uintptr_t)address;
  switch (kind) {
    case ckSInt8: case ckUInt8: case ckSInt16: case ckUInt16:
    case ckSInt32: case ckUInt32: case ckSLong: case ckULong: {
      // The value is brought to 32 bits and only its low bytes are stored, with no range check:
      // 300 is 0x12C, and a 1-byte kind stores 0x2C, which is 44.
      int width = numBytesForKind[kind];
      uint32_t word;
      if (isSmallInteger(value)) word = (uint32_t)smallIntegerValue(value);
      else if (isCharacter(value)) word = characterValue(value);
      else if (!stOopToCValue(&word, value, 4)) return pfBadArgument;
      memcpy(p, &word, width);
      return -1;
    }
    case ckFloat: {
      double d;
      if (!numberAsDouble(value, &d)) return pfBadArgument;
      float f = (float)d;
      // A copy the platform refuses (an unwritable address on Windows) stored nothing.
      return pdCopyToExternalHeap(p, &f, 4) == 4 ? -1 : pfBadArgument;
    }
    case ckDouble: {
      double d;
      if (!numberAsDouble(value, &d)) return pfBadArgument;
      return pdCopyToExternalHeap(p, &d, 8) == 8 ? -1 : pfBadArgument;
    }
    case ckPointer: {
      uint32_t a;
      // Whatever resolveCBase takes can be stored, nil and strings included. An object's address
      // is stored without pinning the object, so C can use it only while the body stays in place.
      if (!resolveCBase(value, &a)) return pfBadArgument;
      memcpy(p, &a, 4);
      return -1;
    }
    case ckSInt64: case ckUInt64: {
      int64_t v;
      if (isSmallInteger(value)) v = smallIntegerValue(value);
      else if (!stOopToCValue(&v, value, 8)) return pfBadArgument;
      memcpy(p, &v, 8);
      return -1;
    }
    case ckBool8: case ckBool16: case ckBool32: case ckBool32b: case ckBool64: {
      uint64_t b;
      if (!booleanValue(value, &b)) return pfBadArgument;
      // b is 0 or 1 and its low byte comes first, so a true 4-byte boolean is written as 01 00 00
      // 00.
      memcpy(p, &b, numBytesForKind[kind]);
      return -1;
    }
    default: return pfBadArgument;
  }
}

}  // extern "C"

namespace {

// ---- process heap ----

Oop allocate(Oop size, Oop kind, bool zero) {
  if (!isSmallInteger(size) || smallIntegerValue(size) < 0 || !validKindOop(kind)) return fail(pfBadArgument);
  uint32_t n = (uint32_t)smallIntegerValue(size);
  // A size of 0 makes no block and succeeds with address 0, since what malloc answers for 0
  // depends on the library. primFree accepts that address, as free does nothing with null.
  void *block = n ? (zero ? calloc(1, n) : malloc(n)) : nullptr;
  if (n && !block) return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfNoHeap), n));
  Oop answer = cUnsignedToOop((uint32_t)(uintptr_t)block, 0);
  if (!answer) {
    // Without an address object the image could never free the block, so it goes back to the heap
    // here.
    free(block);
    return fail(pfNoMemory);
  }
  return answer;
}

Oop primAllocZeroed(Oop, Oop size, Oop kind) { return allocate(size, kind, true); }
Oop primAlloc(Oop, Oop size, Oop kind) { return allocate(size, kind, false); }

Oop primFree(Oop receiver, Oop address, Oop kind) {
  uint32_t a;
  if (!oopToQ32(address, &a) || !validKindOop(kind)) return fail(pfBadArgument);
  free((void *)(uintptr_t)a);
  return receiver;
}

Oop primKindBits(Oop, Oop kind) {
  uint32_t k;
  if (!sizedKind(kind, &k)) return fail(pfGeneric);
  return smallIntegerOop(8 * numBytesForKind[k]);
}

// ---- copies between C memory and byte objects ----

// The checks of 398 and 399: answers the object's byte address for the copy.
uint8_t *copyTarget(Oop address, Oop kind, Oop offset, Oop object, Oop count, Oop start, uint8_t **c) {
  // The offset counts bytes from the C address and may be negative; start counts bytes in the
  // object from 1. Callers report a refusal as pfOutOfBounds, even for an operand of the wrong
  // type.
  uint32_t a;
  if (!oopToQ32(address, &a) || !validKindOop(kind) || !isSmallInteger(offset) || !isByteObject(object) ||
      !isSmallInteger(count) || smallIntegerValue(count) < 0 || !isSmallInteger(start) ||
      smallIntegerValue(start) < 1)
    return nullptr;
  // This is the 1-based index of the last byte touched, in 64 bits so that the sum cannot wrap:
  // count 4 from start 3 gives 6, which fits a 6-byte object but not a 5-byte one. With count 0,
  // start may be one past the end.
  uint64_t last = (uint64_t)smallIntegerValue(count) + smallIntegerValue(start) - 1;
  if (last > byteSize(hdr(object))) return nullptr;
  *c = (uint8_t *)(uintptr_t)(a + smallIntegerValue(offset));
  return bytesOf(hdr(object)) + smallIntegerValue(start) - 1;
}

Oop primCopyFromC(Oop receiver, Oop address, Oop kind, Oop offset, Oop object, Oop count, Oop start) {
  uint8_t *c;
  uint8_t *o = copyTarget(address, kind, offset, object, count, start, &c);
  if (!o) return fail(pfOutOfBounds);
  int n = smallIntegerValue(count);
  if (n && pdCopyFromExternalHeap(o, c, n) != n) return fail(pfOutOfBounds);
  return receiver;
}

Oop primCopyToC(Oop receiver, Oop address, Oop kind, Oop offset, Oop object, Oop count, Oop start) {
  uint8_t *c;
  uint8_t *o = copyTarget(address, kind, offset, object, count, start, &c);
  if (!o) return fail(pfOutOfBounds);
  int n = smallIntegerValue(count);
  if (n && pdCopyToExternalHeap(c, o, n) != n) return fail(pfOutOfBounds);
  return receiver;
}

// ---- typed access at an address ----

bool twoKinds(Oop kindA, Oop kindB, uint32_t *b) {
  // kindA only has to be valid; kindB decides how the memory is read or written.
  if (!validKindOop(kindA) || !validKindOop(kindB)) return false;
  *b = (uint32_t)smallIntegerValue(kindB);
  return true;
}

Oop answerLoad(uint32_t address, uint32_t kind, Oop resultClass, Oop referentType) {
  int failure;
  Oop v = loadCValue(address, kind, resultClass, referentType, &failure);
  return v ? v : fail(failure);
}

Oop primLoad(Oop, Oop address, Oop kindA, Oop kindB, Oop resultClass, Oop referentType) {
  uint32_t a, k;
  if (!oopToQ32(address, &a) || !twoKinds(kindA, kindB, &k)) return fail(pfBadArgument);
  return answerLoad(a, k, resultClass, referentType);
}

Oop primStore(Oop receiver, Oop address, Oop kindA, Oop kindB, Oop value) {
  uint32_t a, k;
  if (!oopToQ32(address, &a) || !twoKinds(kindA, kindB, &k)) return fail(pfBadArgument);
  int failure = storeCValue(a, k, value);
  return failure < 0 ? receiver : fail(failure);
}

// Element index of kind B from address; 0 when refused.
uint32_t elementAddress(Oop address, Oop index, Oop kindA, Oop kindB, uint32_t *k) {
  // The index counts from 0 and may be negative: from address 1000 with a 4-byte kind, index 3
  // gives 1012 and index -1 gives 996. As 0 means refusal, callers may use *k only after another
  // result.
  uint32_t a;
  int32_t i;
  if (!oopToQ32(address, &a) || !oopToSq32(index, &i) || !validKindOop(kindA) || !sizedKind(kindB, k) || !a)
    return 0;
  return a + (uint32_t)i * numBytesForKind[*k];  // wraps as the machine's address arithmetic does
}

Oop primLoadElement(Oop, Oop address, Oop index, Oop kindA, Oop kindB, Oop resultClass, Oop referentType) {
  uint32_t k, a = elementAddress(address, index, kindA, kindB, &k);
  if (!a) return fail(pfBadArgument);
  return answerLoad(a, k, resultClass, referentType);
}

Oop primStoreElement(Oop receiver, Oop address, Oop index, Oop kindA, Oop kindB, Oop value) {
  uint32_t k, a = elementAddress(address, index, kindA, kindB, &k);
  if (!a) return fail(pfBadArgument);
  int failure = storeCValue(a, k, value);
  return failure < 0 ? receiver : fail(failure);
}

// ---- fields through a descriptor table ----

struct Field {
  int32_t offset;
  Oop referentType;
  uint32_t kind;
  // Class of the object made for a ckPointer field; loadCValue ignores it for other kinds.
  Oop resultClass;
};
// A record takes five slots: key, offset, referent type, kind and result class. findField reads
// them by these positions.
constexpr uint32_t fieldRecordWords = 5;

bool findField(Oop table, Oop key, Field *f) {
  if (!isHeapOop(table) || !hasPointers(hdr(table))) return false;
  uint32_t named = namedSlotsOfFormat(classFormat(classOf(table)));
  uint32_t total = slotCount(hdr(table));
  const Oop *slots = slotsOf(hdr(table));
  // Records follow the named slots, and a cut-off record at the end is not read: with 2 named
  // slots and 12 in all, records start at 2 and 7.
  for (uint32_t i = named; i + fieldRecordWords <= total; i += fieldRecordWords) {
    if (slots[i] != key) continue;
    // The first record with the key decides: if it is malformed the search ends, even if a later
    // one would match.
    if (!isSmallInteger(slots[i + 1]) || !validKindOop(slots[i + 3])) return false;
    *f = {smallIntegerValue(slots[i + 1]), slots[i + 2], (uint32_t)smallIntegerValue(slots[i + 3]), slots[i + 4]};
    return true;
  }
  return false;
}

// The address of a field from its base, 0 when refused. A base that is an
// object's bytes (a datum's, a string's, a byte object's own) holds the
// field wholly inside them; *body is that object, else 0.
uint32_t fieldAddress(Oop base, const Field &f, Oop *body) {
  uint32_t a;
  if (!resolveCBaseIn(base, &a, body) || !a) return 0;
  if (*body) {
    uint32_t size = numBytesForKind[f.kind];
    // The sum is made in 64 bits so that a large offset cannot wrap. A 4-byte field at offset 4
    // needs a body of at least 8 bytes.
    if (f.offset < 0 || !size || (uint64_t)f.offset + size > byteSize(hdr(*body))) return 0;
  }
  return a + (uint32_t)f.offset;
}

Oop primLoadField(Oop table, Oop key, Oop base, Oop kindA) {
  Field f;
  Oop body;
  uint32_t a;
  if (!validKindOop(kindA) || !findField(table, key, &f) || !(a = fieldAddress(base, f, &body)))
    return fail(pfBadArgument);
  return answerLoad(a, f.kind, f.resultClass, f.referentType);
}

Oop primStoreField(Oop table, Oop key, Oop base, Oop value, Oop kindA) {
  // The base is tested before it is resolved, because a string may resolve to a new copy, whose
  // header would not show that the string itself is immutable.
  if (isByteObject(base) && isImmutableObj(hdr(base))) return fail(pfImmutable);
  Field f;
  Oop body;
  uint32_t a;
  if (!validKindOop(kindA) || !findField(table, key, &f) || !(a = fieldAddress(base, f, &body)))
    return fail(pfBadArgument);
  // A datum's bytes are the datum's state: frozen bytes stay as they are.
  if (body && isImmutableObj(hdr(body))) return fail(pfImmutable);
  int failure = storeCValue(a, f.kind, value);
  return failure < 0 ? table : fail(failure);
}

// The composite's bytes when the field lies wholly inside them.
Oop compositeBytesFor(Oop composite, const Field &f) {
  if (!isCComposite(composite)) return 0;
  Oop bytes = heldBytes(composite);
  if (!bytes || f.offset < 0 || !numBytesForKind[f.kind]) return 0;
  if ((uint64_t)f.offset + numBytesForKind[f.kind] > byteSize(hdr(bytes))) return 0;
  return bytes;
}

Oop primLoadCompositeField(Oop table, Oop key, Oop composite) {
  Field f;
  if (!findField(table, key, &f)) return fail(pfBadArgument);
  Oop bytes = compositeBytesFor(composite, f);
  if (!bytes) return fail(pfBadArgument);
  return answerLoad(bodyAddress(bytes) + f.offset, f.kind, f.resultClass, f.referentType);
}

Oop primStoreCompositeField(Oop table, Oop key, Oop composite, Oop value) {
  Field f;
  if (!findField(table, key, &f)) return fail(pfBadArgument);
  Oop bytes = compositeBytesFor(composite, f);
  if (!bytes) return fail(pfBadArgument);
  // The test is on the bytes, which the store changes, not on the composite that holds them.
  if (isImmutableObj(hdr(bytes))) return fail(pfImmutable);
  int failure = storeCValue(bodyAddress(bytes) + f.offset, f.kind, value);
  return failure < 0 ? table : fail(failure);
}

Oop primFindKey(Oop table, Oop key, Oop stride) {
  if (!isSmallInteger(stride) || smallIntegerValue(stride) < 1) return fail(pfBadArgument);
  if (!isHeapOop(table) || !hasPointers(hdr(table))) return smallIntegerOop(0);
  uint32_t named = namedSlotsOfFormat(classFormat(classOf(table)));
  uint32_t total = slotCount(hdr(table));
  uint32_t step = (uint32_t)smallIntegerValue(stride);
  // Only the first slot of each stride is compared, and the answer counts from 1: with stride 5, a
  // key in the second record is at i = 5 and gives 6.
  for (uint32_t i = 0; named + i < total; i += step)
    if (slotsOf(hdr(table))[named + i] == key) return smallIntegerOop((int32_t)i + 1);
  return smallIntegerOop(0);
}

// ---- strings from C ----

Oop stringOf(const char *bytes, uint32_t length) {
  Oop s = STStringWithSize(bytes, length);
  return s ? s : failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfNoMemory), length));
}

const char *stringAddress(Oop address, Oop kind) {
  uint32_t a;
  // Only ckPointer is accepted as the kind, and a null address is refused before strlen or
  // wideLength could read through it.
  if (!isSmallInteger(kind) || smallIntegerValue(kind) != ckPointer || !oopToQ32(address, &a) || !a) return nullptr;
  return (const char *)(uintptr_t)a;
}

Oop primStringFromC(Oop, Oop address, Oop kind) {
  const char *p = stringAddress(address, kind);
  if (!p) return fail(pfBadArgument);
  return stringOf(p, (uint32_t)strlen(p));
}

uint32_t wideLength(const uint8_t *p, uint32_t limit) {
  // Counts bytes, not characters, up to a zero pair at an even offset: 41 00 42 00 00 00 gives 4.
  // Testing n + 1 against the limit first keeps the read of a pair inside it, so an odd last byte
  // is left out.
  uint32_t n = 0;
  while (n + 1 < limit && (p[n] || p[n + 1])) n += 2;
  return n;
}

Oop primWideStringFromC(Oop, Oop address, Oop kind) {
  const char *p = stringAddress(address, kind);
  if (!p) return fail(pfBadArgument);
  // The limit is in effect none, so the C string must end in a zero pair.
  return stringOf(p, wideLength((const uint8_t *)p, UINT32_MAX));
}

Oop primStringFromBytes(Oop receiver) {
  if (!isByteObject(receiver)) return fail(pfBadReceiver);
  const uint8_t *p = bytesOf(hdr(receiver));
  uint32_t size = byteSize(hdr(receiver));
  const void *zero = memchr(p, 0, size);
  // With no zero byte, the whole object becomes the string.
  uint32_t n = zero ? (uint32_t)((const uint8_t *)zero - p) : size;
  return stringOf((const char *)p, n);
}

Oop primWideStringFromBytes(Oop receiver) {
  if (!isByteObject(receiver)) return fail(pfBadReceiver);
  uint32_t size = byteSize(hdr(receiver));
  uint32_t n = wideLength(bytesOf(hdr(receiver)), size);
  if (size && n > size - 1) n = size - 1;
  return stringOf((const char *)bytesOf(hdr(receiver)), n);
}

}  // namespace

extern "C" {

// The sizes are filled in before the primitives are registered because the field checks, sizedKind
// and storeCValue index this table; the platform layer is given it too. The last number in a
// registration is the argument count without the receiver, so it must change with the signature:
// primFree takes address and kind, hence 2.
void initCSupportPrimitives(void) {
  for (int k = 0; k < numCTypeKinds; k++) numBytesForKind[k] = cTypeKindInfo[k].bytes;
  pdSetNumBytesForKind(numBytesForKind);
  addCPrimitive(392, (void *)primFree, 2);
  addCPrimitive(393, (void *)primAllocZeroed, 2);
  addCPrimitive(396, (void *)primKindBits, 1);
  addCPrimitive(397, (void *)primAlloc, 2);
  addCPrimitive(398, (void *)primCopyFromC, 6);
  addCPrimitive(399, (void *)primCopyToC, 6);
  addCPrimitive(335, (void *)primStringFromC, 2);
  addCPrimitive(382, (void *)primWideStringFromC, 2);
  addCPrimitive(384, (void *)primStringFromBytes, 0);
  addCPrimitive(385, (void *)primWideStringFromBytes, 0);
  addCPrimitive(480, (void *)primLoadField, 3);
  addCPrimitive(481, (void *)primStoreField, 4);
  addCPrimitive(482, (void *)primLoad, 5);
  addCPrimitive(483, (void *)primStore, 4);
  addCPrimitive(484, (void *)primLoadCompositeField, 2);
  addCPrimitive(485, (void *)primStoreCompositeField, 3);
  addCPrimitive(486, (void *)primFindKey, 2);
  addCPrimitive(490, (void *)primLoadElement, 6);
  addCPrimitive(491, (void *)primStoreElement, 5);
}

}  // extern "C"

// The subscript primitives.
//
// Every member of the family has one shape: receiver a heap object (entry
// 5), index a SmallInteger (entry 3), index within the elements (entry 6),
// value of the right kind (entry 3), receiver mutable (entry 23), then the
// single read or store; any failure leaves the object as it was. Indexes
// are 1-based. A pointer object's indexed slots follow its named ones; a
// byte object's elements are its bytes, or 16-bit units for the unit
// primitives, or values of 2, 4 or 8 bytes at a byte index for the typed
// ones (little-endian, unaligned).
//
// Shapes are checked before any body is touched: the byte-element
// primitives refuse pointer objects, the slot primitives read a byte
// object's bytes, never its words as references, and a stream or table
// receiver must have the slots that are read. A frame-bound context's class
// is found through the registry; its named slots are read and written as
// Smalltalk sees them (CLoadContextInstVar, storeContextInstVar), by the
// receiver forms as by the argument forms.
#include "mman/mmSubscriptPrims.h"

#include <cstring>

#include "ext/exConvert.h"
#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmBecome.h"
#include "prim/prDouble.h"
#include "prim/prFloat.h"
#include "stack/contextChain.h"
#include "stack/contexts.h"
#include "stack/lookup.h"
#include "stack/stackDepth.h"
#include "stack/stackFrame.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/mman/mmSubscriptPrims";

namespace {

// The 0-based element k of an index when it lies below count.
bool elementIndex(Oop index, uint32_t count, uint32_t *k) {
  *k = (uint32_t)smallIntegerValue(index) - 1;
  return *k < count;
}

// ---- Generic slot access.

// A pointer object's body slot for 1-based indexed slot i; false when out of range.
bool indexedSlot(Oop o, int32_t i, uint32_t *slot) {
  if (i < 1) return false;
  uint64_t s = (uint64_t)namedSlotsOf(o) + (uint32_t)i - 1;
  if (s >= slotCount(hdr(o))) return false;
  *slot = (uint32_t)s;
  return true;
}

Oop at(Oop o, Oop index) {
  if (isImmediate(o)) return fail(pfWrongClass);
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  ObjectHeader *h = hdr(o);
  uint32_t k;
  if (hasPointers(h)) {
    if (!indexedSlot(o, smallIntegerValue(index), &k)) return fail(pfOutOfBounds);
    return slotsOf(h)[k];
  }
  if (!elementIndex(index, byteSize(h), &k)) return fail(pfOutOfBounds);
  return smallIntegerOop(bytesOf(h)[k]);
}

Oop atPut(Oop o, Oop index, Oop value) {
  if (isImmediate(o)) return fail(pfWrongClass);
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  ObjectHeader *h = hdr(o);
  uint32_t k;
  if (hasPointers(h)) {
    if (!indexedSlot(o, smallIntegerValue(index), &k)) return fail(pfOutOfBounds);
    if (isImmutableObj(h)) return fail(pfImmutable);
    storeSlot(h, k, value, reportedPath, __LINE__);
    return value;
  }
  if (!elementIndex(index, byteSize(h), &k)) return fail(pfOutOfBounds);
  if ((value & ~0x3fcu) != 3) return fail(pfBadArgument);
  if (isImmutableObj(h)) return fail(pfImmutable);
  bytesOf(h)[k] = (uint8_t)smallIntegerValue(value);
  return value;
}

Oop size(Oop o) {
  if (isImmediate(o)) return fail(pfWrongClass);
  if (!hasPointers(hdr(o))) return smallIntegerOop((int32_t)byteSize(hdr(o)));
  uint32_t n = indexedSlotsOf(o);
  if (n || formatIsIndexable(classFormat(classOf(o)))) return smallIntegerOop((int32_t)n);
  return fail(pfWrongClass);
}

// Named instance variable i (1-based) of a pointer object.
bool namedSlot(Oop o, Oop index, uint32_t *k) {
  uint32_t named = namedSlotsOf(o), slots = slotCount(hdr(o));
  return elementIndex(index, named < slots ? named : slots, k);
}

Oop instVarAt(Oop o, Oop index) {
  if (isImmediate(o)) return fail(pfWrongClass);
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  uint32_t k;
  if (!hasPointers(hdr(o)) || !namedSlot(o, index, &k)) return fail(pfOutOfBounds);
  if (isHybridContext(o)) return CLoadContextInstVar(o, 4 * k);
  return slotsOf(hdr(o))[k];
}

Oop instVarAtPut(Oop o, Oop index, Oop value) {
  if (isImmediate(o)) return fail(pfWrongClass);
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  uint32_t k;
  if (!hasPointers(hdr(o)) || !namedSlot(o, index, &k)) return fail(pfOutOfBounds);
  // A class's format may not name slots that its instances lack, nor
  // change what the engine makes of a class it holds.
  if (refusesClassSlotStore(o, k, value)) return fail(pfBadArgument);
  if (isImmutableObj(hdr(o))) return fail(pfImmutable);
  if (isHybridContext(o) && k < contextSlotCount) return storeContextInstVar(o, value, k);
  const Oop old = slotsOf(hdr(o))[k];
  storeSlot(hdr(o), k, value, reportedPath, __LINE__);
  // The chain of a context in the heap changed: the stack depths may not hold.
  if (k == ctxSender && isContextObject(o)) forgetStackDepths();
  // A class's chain or layout changed: what was found and translated for
  // the old ones may not run on its instances.
  nmClassSlotStored(o, k, old);
  return value;
}

Oop primAt(Oop r, Oop index) { return at(r, index); }
Oop primAtPut(Oop r, Oop index, Oop value) { return atPut(r, index, value); }
Oop primSize(Oop r) { return size(r); }
Oop primInstVarAt(Oop r, Oop index) { return instVarAt(r, index); }
Oop primInstVarAtPut(Oop r, Oop index, Oop value) { return instVarAtPut(r, index, value); }
Oop primObjectAt(Oop, Oop o, Oop index) { return at(o, index); }
Oop primObjectAtPut(Oop, Oop o, Oop index, Oop value) { return atPut(o, index, value); }
Oop primObjectSize(Oop, Oop o) { return size(o); }
Oop primObjectInstVarAt(Oop, Oop o, Oop index) { return instVarAt(o, index); }
Oop primObjectInstVarAtPut(Oop, Oop o, Oop index, Oop value) { return instVarAtPut(o, index, value); }

// ---- Bytes and 16-bit units as Characters or SmallIntegers.

enum class UnitAs { character, character7, integer };

struct UnitKind {
  uint32_t width;  // 1 or 2 bytes
  UnitAs as;
  uint32_t max;  // the largest value stored
};
constexpr UnitKind byteChar{1, UnitAs::character, 255};
constexpr UnitKind byteChar7{1, UnitAs::character7, 127};
constexpr UnitKind unitChar{2, UnitAs::character, 65535};
constexpr UnitKind byteInt{1, UnitAs::integer, 255};
constexpr UnitKind unitInt{2, UnitAs::integer, 65535};

uint32_t readUnit(ObjectHeader *h, uint32_t k, uint32_t width) {
  return width == 1 ? bytesOf(h)[k] : ((const uint16_t *)bytesOf(h))[k];
}

template <const UnitKind &u>
Oop primUnitAt(Oop o, Oop index) {
  if (!isByteObject(o)) return fail(pfWrongClass);
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  uint32_t k;
  if (!elementIndex(index, byteSize(hdr(o)) / u.width, &k)) return fail(pfOutOfBounds);
  uint32_t v = readUnit(hdr(o), k, u.width);
  if (u.as == UnitAs::integer) return smallIntegerOop((int32_t)v);
  if (v > u.max) return fail(pfGeneric);
  return characterOop(v);
}

template <const UnitKind &u>
Oop primUnitAtPut(Oop o, Oop index, Oop value) {
  if (!isByteObject(o)) return fail(pfWrongClass);
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  uint32_t k;
  if (!elementIndex(index, byteSize(hdr(o)) / u.width, &k)) return fail(pfOutOfBounds);
  uint32_t v;
  if (u.as == UnitAs::integer) {
    if (!isSmallIntegerIn(value, 0, (int32_t)u.max)) return fail(pfBadArgument);
    v = (uint32_t)smallIntegerValue(value);
  } else {
    if (!isCharacter(value) || characterValue(value) > u.max) return fail(pfBadArgument);
    v = characterValue(value);
  }
  ObjectHeader *h = hdr(o);
  if (isImmutableObj(h)) return fail(pfImmutable);
  if (u.width == 1) bytesOf(h)[k] = (uint8_t)v;
  else ((uint16_t *)bytesOf(h))[k] = (uint16_t)v;
  return value;
}

// ---- Typed values at a byte index.

// The value of width w at 1-based byte index i lies within the body.
bool typedIndex(Oop o, Oop index, uint32_t w, uint8_t **at) {
  int32_t i = smallIntegerValue(index);
  if (i < 1 || (uint64_t)(uint32_t)i + w - 1 > byteSize(hdr(o))) return false;
  *at = bytesOf(hdr(o)) + (i - 1);
  return true;
}

template <typename T>
T load(const uint8_t *at) {
  T v;
  memcpy(&v, at, sizeof v);
  return v;
}

enum class Typed { u16, s16, u32, s32, u64, s64 };
constexpr uint32_t widthOf(Typed t) { return t == Typed::u16 || t == Typed::s16 ? 2 : t == Typed::u32 || t == Typed::s32 ? 4 : 8; }

template <Typed t>
Oop primTypedAt(Oop o, Oop index) {
  if (!isByteObject(o)) return fail(pfWrongClass);
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  uint8_t *at;
  if (!typedIndex(o, index, widthOf(t), &at)) return fail(pfOutOfBounds);
  Oop answer = 0;
  switch (t) {
    case Typed::u16: return smallIntegerOop(load<uint16_t>(at));
    case Typed::s16: return smallIntegerOop(load<int16_t>(at));
    case Typed::u32: answer = cUnsignedToOop(load<uint32_t>(at), 0); break;
    case Typed::s32: {
      int32_t v = load<int32_t>(at);
      answer = cSignedToOop((uint32_t)v, v < 0 ? 0xffffffffu : 0);
      break;
    }
    case Typed::u64: answer = cUnsignedToOop(load<uint32_t>(at), load<uint32_t>(at + 4)); break;
    case Typed::s64: answer = cSignedToOop(load<uint32_t>(at), load<uint32_t>(at + 4)); break;
  }
  return answer ? answer : fail(pfNoMemory);
}

// The bits to store for an integer value of the type; false when it is none.
template <Typed t>
bool integerBits(Oop value, uint64_t *bits) {
  uint32_t v32;
  int32_t s32;
  switch (t) {
    case Typed::u16:
      if (!isSmallIntegerIn(value, 0, 65535)) return false;
      *bits = (uint32_t)smallIntegerValue(value);
      return true;
    case Typed::s16:
      if (!isSmallIntegerIn(value, -32768, 32767)) return false;
      *bits = (uint16_t)smallIntegerValue(value);
      return true;
    case Typed::u32:
      if (!oopToQ32(value, &v32)) return false;
      *bits = v32;
      return true;
    case Typed::s32:
      if (!oopToSq32(value, &s32)) return false;
      *bits = (uint32_t)s32;
      return true;
    case Typed::u64: return oopToQ64(value, bits);
    case Typed::s64: {
      int64_t s;
      if (!oopToSq64(value, &s)) return false;
      *bits = (uint64_t)s;
      return true;
    }
  }
  return false;
}

template <Typed t>
Oop primTypedAtPut(Oop o, Oop index, Oop value) {
  if (!isByteObject(o)) return fail(pfWrongClass);
  uint64_t bits;
  if (!isSmallInteger(index) || !integerBits<t>(value, &bits)) return fail(pfBadArgument);
  uint8_t *at;
  if (!typedIndex(o, index, widthOf(t), &at)) return fail(pfOutOfBounds);
  if (isImmutableObj(hdr(o))) return fail(pfImmutable);
  memcpy(at, &bits, widthOf(t));  // little-endian: the low bytes
  return value;
}

// Float and Double results: immutable objects holding the bits read, made
// without passing the value through a floating-point register.
Oop newBitsObject(int classX, const uint8_t *bits, uint32_t bytes) {
  Oop cls = sysOop(classX);
  ObjectHeader *h = allocInEdenUnderLimit(cls, bytes, fImmutable);
  if (!h) h = allocSmallObj(cls, 0, bytes, fImmutable, noFill);
  if (!h) return 0;
  memcpy(bytesOf(h), bits, bytes);
  return oopOf(h);
}

bool isNumberObject(Oop o, int classX, uint32_t bytes) {
  return isByteObject(o) && hdr(o)->classWord == sysOop(classX) && byteSize(hdr(o)) == bytes;
}

Oop primFloatAt(Oop o, Oop index) {
  if (!isByteObject(o)) return fail(pfWrongClass);
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  uint8_t *at;
  if (!typedIndex(o, index, 4, &at)) return fail(pfOutOfBounds);
  if (!IEEEInfNaN && !isFiniteFloat(load<uint32_t>(at))) return fail(pfGeneric);
  uint8_t bits[4];
  memcpy(bits, at, 4);
  Oop answer = newBitsObject(floatClassX, bits, 4);
  return answer ? answer : fail(pfNoMemory);
}

Oop primDoubleAt(Oop o, Oop index) {
  if (!isByteObject(o)) return fail(pfWrongClass);
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  uint8_t *at;
  if (!typedIndex(o, index, 8, &at)) return fail(pfOutOfBounds);
  if (!IEEEInfNaN && !isFiniteDouble(load<uint32_t>(at), load<uint32_t>(at + 4))) return fail(pfGeneric);
  uint8_t bits[8];
  memcpy(bits, at, 8);
  Oop answer = newBitsObject(doubleClassX, bits, 8);
  return answer ? answer : fail(pfNoMemory);
}

Oop primFloatAtPut(Oop o, Oop index, Oop value) {
  if (!isByteObject(o)) return fail(pfWrongClass);
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  uint8_t *at;
  if (!typedIndex(o, index, 4, &at)) return fail(pfOutOfBounds);
  if (isImmutableObj(hdr(o))) return fail(pfImmutable);
  if (isNumberObject(value, floatClassX, 4)) {
    memcpy(at, bytesOf(hdr(value)), 4);
  } else if (isSmallInteger(value)) {
    float f = (float)smallIntegerValue(value);
    memcpy(at, &f, 4);
  } else {
    return fail(pfBadArgument);
  }
  return value;
}

Oop primDoubleAtPut(Oop o, Oop index, Oop value) {
  if (!isByteObject(o)) return fail(pfWrongClass);
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  uint8_t *at;
  if (!typedIndex(o, index, 8, &at)) return fail(pfOutOfBounds);
  if (isImmutableObj(hdr(o))) return fail(pfImmutable);
  double d;
  if (isNumberObject(value, doubleClassX, 8)) {
    memcpy(at, bytesOf(hdr(value)), 8);
    return value;
  }
  if (isNumberObject(value, floatClassX, 4)) {
    d = floatValueOf(value);
  } else if (isSmallInteger(value)) {
    d = smallIntegerValue(value);
  } else {
    return fail(pfBadArgument);
  }
  memcpy(at, &d, 8);
  return value;
}

// ---- Streams over ByteStrings: {collection, position, readLimit, writeLimit}.

enum StreamSlot : uint32_t { stCollection = 0, stPosition = 1, stReadLimit = 2, stWriteLimit = 3 };

bool isStream(Oop o, uint32_t slots) { return isPointerObject(o) && slotCount(hdr(o)) >= slots; }

bool isPlainByteString(Oop o) { return isByteObject(o) && hdr(o)->classWord == sysOop(byteStringClassX); }

// The checks both stream primitives share: a stream with at least `limitSlot`
// + 1 slots over a plain ByteString, its position below the limit in that
// slot and inside the string. Answers -1 and sets p and string, or the
// failure kind (pfGeneric is 0).
int checkStream(Oop stream, uint32_t limitSlot, int32_t &p, Oop &string) {
  if (!isStream(stream, limitSlot + 1)) return pfWrongClass;
  Oop *s = slotsOf(hdr(stream));
  Oop position = s[stPosition], limit = s[limitSlot];
  if (!isSmallInteger(position) || !isSmallInteger(limit)) return pfBadReceiver;
  p = smallIntegerValue(position);
  if (p >= smallIntegerValue(limit)) return pfOutOfBounds;
  string = s[stCollection];
  if (!isPlainByteString(string)) return pfGeneric;
  if ((uint32_t)p >= byteSize(hdr(string))) return pfOutOfBounds;
  return -1;
}

Oop primStreamNext(Oop stream) {
  int32_t p;
  Oop string;
  if (int kind = checkStream(stream, stReadLimit, p, string); kind >= 0) return fail(kind);
  if (isImmutableObj(hdr(stream))) return fail(pfImmutable);
  slotsOf(hdr(stream))[stPosition] = smallIntegerOop(p + 1);
  return characterOop(bytesOf(hdr(string))[p]);
}

Oop primStreamNextPut(Oop stream, Oop value) {
  int32_t p;
  Oop string;
  if (int kind = checkStream(stream, stWriteLimit, p, string); kind >= 0) return fail(kind);
  if (!isCharacter(value) || characterValue(value) > 255) return fail(pfBadArgument);
  if (isImmutableObj(hdr(string)) || isImmutableObj(hdr(stream))) return fail(pfImmutable);
  bytesOf(hdr(string))[p] = (uint8_t)characterValue(value);
  slotsOf(hdr(stream))[stPosition] = smallIntegerOop(p + 1);
  return value;
}

Oop primStreamAtEnd(Oop stream) {
  if (!isStream(stream, stReadLimit + 1)) return fail(pfWrongClass);
  Oop *s = slotsOf(hdr(stream));
  Oop position = s[stPosition], limit = s[stReadLimit];
  if (!isSmallInteger(position) || !isSmallInteger(limit)) return fail(pfBadReceiver);
  return booleanOop(smallIntegerValue(position) >= smallIntegerValue(limit));
}

// ---- Two-level tables of 16-bit entries: pages of 256 entries.

constexpr uint32_t tablePageBytes = 512;

bool isTablePage(Oop page) { return isByteObject(page) && byteSize(hdr(page)) == tablePageBytes; }

// The page slot of a 1-based table index; false when beyond the pages.
bool tablePageSlot(Oop table, Oop index, uint32_t *slot) {
  int32_t i = smallIntegerValue(index);
  if (i < 1) return false;
  uint32_t page = (uint32_t)(i - 1) >> 8;
  if (page >= indexedSlotsOf(table)) return false;
  *slot = namedSlotsOf(table) + page;
  return true;
}

Oop primTableAt(Oop table, Oop index) {
  if (!isPointerObject(table)) return fail(pfWrongClass);
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  uint32_t slot;
  if (!tablePageSlot(table, index, &slot)) return fail(pfOutOfBounds);
  Oop page = slotsOf(hdr(table))[slot];
  if (page == nilOop()) return smallIntegerOop(0);
  if (!isTablePage(page)) return fail(pfBadReceiver);
  uint32_t entry = (uint32_t)(smallIntegerValue(index) - 1) & 0xff;
  return smallIntegerOop(((const uint16_t *)bytesOf(hdr(page)))[entry]);
}

Oop primTableAtPut(Oop table, Oop index, Oop value) {
  if (!isPointerObject(table)) return fail(pfWrongClass);
  if (namedSlotsOf(table) && slotCount(hdr(table)) && slotsOf(hdr(table))[0] != falseOop())
    return failPrimitive(nilOop());
  if (!isSmallInteger(index)) return fail(pfBadArgument);
  uint32_t slot;
  if (!tablePageSlot(table, index, &slot)) return fail(pfOutOfBounds);
  Oop page = slotsOf(hdr(table))[slot];
  if (page == nilOop()) return failPrimitive(nilOop());
  if (!isTablePage(page)) return fail(pfBadReceiver);
  if (!isSmallIntegerIn(value, 0, 65535)) return fail(pfBadArgument);
  if (isImmutableObj(hdr(page))) return fail(pfImmutable);
  uint32_t entry = (uint32_t)(smallIntegerValue(index) - 1) & 0xff;
  ((uint16_t *)bytesOf(hdr(page)))[entry] = (uint16_t)smallIntegerValue(value);
  return value;
}

// ---- Conversions.

Oop primAsOop(Oop receiver) { return receiver | 3; }

Oop primCharacterValue(Oop, Oop code) {
  if (!isSmallInteger(code) || smallIntegerValue(code) < 0) return fail(pfBadArgument);
  return characterOop((uint32_t)smallIntegerValue(code));
}

Oop primConstantFalse(Oop) { return falseOop(); }

}  // namespace

void initSubscriptPrims(void) {
  addCPrimitive(60, primAt, 1);
  addCPrimitive(61, primAtPut, 2);
  addCPrimitive(62, primSize, 0);
  addCPrimitive(73, primInstVarAt, 1);
  addCPrimitive(74, primInstVarAtPut, 2);
  addCPrimitive(160, primObjectAt, 2);
  addCPrimitive(161, primObjectAtPut, 3);
  addCPrimitive(162, primObjectSize, 1);
  addCPrimitive(173, primObjectInstVarAt, 2);
  addCPrimitive(174, primObjectInstVarAtPut, 3);

  addCPrimitive(63, primUnitAt<byteChar>, 1);
  addCPrimitive(64, primUnitAtPut<byteChar>, 2);
  addCPrimitive(342, primUnitAt<byteChar7>, 1);
  addCPrimitive(343, primUnitAtPut<byteChar7>, 2);
  addCPrimitive(412, primUnitAt<unitChar>, 1);
  addCPrimitive(413, primUnitAtPut<unitChar>, 2);
  addCPrimitive(420, primUnitAt<byteInt>, 1);
  addCPrimitive(421, primUnitAtPut<byteInt>, 2);
  addCPrimitive(423, primUnitAt<unitInt>, 1);
  addCPrimitive(424, primUnitAtPut<unitInt>, 2);

  addCPrimitive(540, primTypedAt<Typed::u16>, 1);
  addCPrimitive(541, primTypedAtPut<Typed::u16>, 2);
  addCPrimitive(542, primTypedAt<Typed::s16>, 1);
  addCPrimitive(543, primTypedAtPut<Typed::s16>, 2);
  addCPrimitive(544, primTypedAt<Typed::u32>, 1);
  addCPrimitive(545, primTypedAtPut<Typed::u32>, 2);
  addCPrimitive(546, primTypedAt<Typed::s32>, 1);
  addCPrimitive(547, primTypedAtPut<Typed::s32>, 2);
  addCPrimitive(548, primFloatAt, 1);
  addCPrimitive(549, primFloatAtPut, 2);
  addCPrimitive(550, primDoubleAt, 1);
  addCPrimitive(551, primDoubleAtPut, 2);
  addCPrimitive(552, primTypedAt<Typed::u64>, 1);
  addCPrimitive(553, primTypedAtPut<Typed::u64>, 2);
  addCPrimitive(554, primTypedAt<Typed::s64>, 1);
  addCPrimitive(555, primTypedAtPut<Typed::s64>, 2);

  addCPrimitive(65, primStreamNext, 0);
  addCPrimitive(66, primStreamNextPut, 1);
  addCPrimitive(67, primStreamAtEnd, 0);
  addCPrimitive(425, primTableAt, 1);
  addCPrimitive(426, primTableAtPut, 2);
  addCPrimitive(410, primAsOop, 0);
  addCPrimitive(411, primCharacterValue, 1);
  addCPrimitive(534, primConstantFalse, 0);

  addBulkPrimitives();
}

// The exported oe functions: C code (user primitives, libraries the image
// loads) works on Smalltalk objects through them.
//
// Unlike the UP functions they never fail the running primitive: a failing
// function answers 0 (or null, or -1 where stated) and records its reason in
// one global word that oeGetErrorCode reads and only the next failure
// overwrites. Every object argument is tested with isValidReference before
// it is read; a null pointer to read or write through is a bad value (1).
// Allocations may move objects: C keeps an object across one
// only in a registry slot.
#include "ext/exOeApi.h"

#include <cstring>

#include "ext/exConvert.h"
#include "ext/exObjApi.h"
#include "ext/exPrimUtil.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"
#include "stack/vmRequests.h"
#include "tran/primTable.h"

namespace {

// A success does not clear this, so C has to look at the answer first. Some functions answer 0 or
// null without recording a code (oeAddPrimitive, oeSignalSemaphore, oeOopDataPtr and the tests);
// after those the word still holds the reason of an earlier failure.
int oeErrorCode = 0;

// A template because failing answers differ in type: most functions give the Oop 0 through oeFail,
// oeAllocRegistrySlot gives the int -1.
template <typename T>
T failWith(int code, T answer) {
  oeErrorCode = code;
  return answer;
}
Oop oeFail(int code) { return failWith<Oop>(code, 0); }

// The heap test has to come first, since an immediate has no header to look at.
bool isPointerObj(Oop o) { return isHeapOop(o) && hasPointers(hdr(o)); }
bool isBytesObj(Oop o) { return isHeapOop(o) && !hasPointers(hdr(o)); }

// Array-like: the class is Array, or its basic-access class is Array.
bool isArrayLike(Oop o) { return isPointerObj(o) && hasStandardAccess(o, arrayClassX, 0); }

// The stored value through the store check; 0 with error 6 when a
// registration fails.
bool storeChecked(Oop holder, uint32_t slot, Oop value) {
  // The check runs before the write, so when it fails the slot still holds its old value.
  if (!storeCheckNoFail(hdr(holder), value)) return false;
  slotsOf(hdr(holder))[slot] = value;
  return true;
}

// Index checks of the slot and element functions: 0 when it may be used.
int indexCode(int32_t index, uint32_t size) {
  // For size 3, index 0 gives code 1, index 4 gives code 4 and index 3 gives 0. Testing for less
  // than 1 first makes the cast to unsigned below exact.
  if (index < 1) return oeBadIndex;
  if ((uint32_t)index > size) return oeOutOfBounds;
  return 0;
}

// The element slot of an array-like object (checks receiver and index).
int arrayElementSlot(Oop array, int32_t index, uint32_t *slot) {
  if (!isValidReference(array)) return oeInvalidReference;
  if (!isArrayLike(array)) return oeWrongClass;
  // Indexes count from 1 and start after the named slots: with 2 named slots, element 1 is slot 2
  // of the body. *slot is set only when the answer is 0.
  if (int code = indexCode(index, indexedSlotCount(array))) return code;
  *slot = namedSlotCount(array) + (uint32_t)index - 1;
  return 0;
}

// Both this and isArrayLike read the header, so callers run isValidReference before them.
bool isStringObject(Oop o) { return isBytesObj(o) && hasStandardAccess(o, byteStringClassX, 0); }

// Looked up in the registry at each call. Since objects can move, C should ask again after an
// allocation instead of keeping the answer.
Oop wellKnown(int x) { return sysOop(x); }

}  // namespace

extern "C" {

// ---- control ----

int oeGetErrorCode(void) { return oeErrorCode; }

void oeStartLongComputation(void) {
  // The platform hook is optional; without one the call does nothing. The same holds for the
  // finishing call.
  if (pdStartLongComp) pdStartLongComp(0);
}
void oeFinishLongComputation(void) {
  if (pdFinishLongComp) pdFinishLongComp();
}

// The previous handler is answered so that the caller can chain to it or put it back later.
OePollHandler oeInstallPollHandler(OePollHandler handler) {
  OePollHandler previous = userPollHandler;
  userPollHandler = handler;
  return previous;
}

void oePostInterrupt(void) { asyncSetRequest(2, 2, 0); }

int oeAddPrimitive(int number, void *function, int argumentCount) {
  // A refused number, argument count or null function answers 0 and leaves the error word alone.
  // The accepted numbers run from 10000 to 65535, the argument counts from 0 to 15, both ends
  // included.
  if (number < 10000 || number > 65535 || argumentCount < 0 || argumentCount > 15 || !function) return 0;
  addUPrimitive((uint32_t)number, function, argumentCount);
  return 1;
}

int oeAllocRegistrySlot(void) {
  int slot = allocSysOopSlot();
  // Failure is -1 here because 0 is a usable registry index.
  return slot < 0 ? failWith(oeNoMemory, -1) : slot;
}

Oop oeRegisteredHandleAt(int index) {
  if (index < 0 || index > maxValidSysOopX()) return oeFail(oeBadIndex);
  return sysOop(index);
}

Oop oeRegisteredHandleAtPut(int index, Oop object) {
  // The object is tested before the index, so when both are bad the code is 2.
  if (!isValidReference(object)) return oeFail(oeInvalidReference);
  if (index < 0 || index > maxValidSysOopX()) return oeFail(oeBadIndex);
  // The registry is itself a heap object, so the store goes through the store check like any other
  // pointer store.
  if (!storeChecked(sysOopRegistryOop, (uint32_t)index, object)) return oeFail(oeRegistrationFailed);
  return object;
}

int oeSignalSemaphore(Oop semaphore) {
  // isKindOf also admits subclasses of Semaphore. Anything else answers 0 without an error code.
  if (!isValidReference(semaphore) || !isPointerObj(semaphore) || !isKindOf(semaphore, sysOop(semaphoreClassX)))
    return 0;
  asynchSignal(semaphore);
  return 1;
}

// ---- well-known objects ----

Oop oeNil(void) { return nilOop(); }
Oop oeTrue(void) { return trueOop(); }
Oop oeFalse(void) { return falseOop(); }
Oop oeSmallIntegerClass(void) { return wellKnown(smallIntegerClassX); }
Oop oeCharacterClass(void) { return wellKnown(characterClassX); }
Oop oeFloatClass(void) { return wellKnown(floatClassX); }
Oop oePointClass(void) { return wellKnown(pointClassX); }
Oop oeArrayClass(void) { return wellKnown(arrayClassX); }
Oop oeSemaphoreClass(void) { return wellKnown(semaphoreClassX); }
Oop oeByteStringClass(void) { return wellKnown(byteStringClassX); }
Oop oeLargePositiveIntegerClass(void) { return wellKnown(largePositiveIntegerClassX); }
Oop oeLargeNegativeIntegerClass(void) { return wellKnown(largeNegativeIntegerClassX); }
Oop oeByteArrayClass(void) { return wellKnown(byteArrayClassX); }
Oop oeTwoByteStringClass(void) { return wellKnown(twoByteStringClassX); }
Oop oeTwoByteSymbolClass(void) { return wellKnown(twoByteSymbolClassX); }
Oop oeDoubleClass(void) { return wellKnown(doubleClassX); }

// ---- conversions ----

Oop oeOEToCbool(Oop o, int *value) {
  // The target pointer is tested before the object, as in the conversions below; on any failure
  // *value is left as it was.
  if (!value) return oeFail(oeBadIndex);
  if (!isValidReference(o)) return oeFail(oeInvalidReference);
  if (o == trueOop()) *value = 1;
  else if (o == falseOop()) *value = 0;
  else return oeFail(oeWrongClass);
  // The answer is the object, not its truth value: for false the call answers the false object,
  // which is not 0, and *value holds 0.
  return o;
}

Oop oeOEToCint(Oop o, int *value) {
  if (!value) return oeFail(oeBadIndex);
  if (!isValidReference(o)) return oeFail(oeInvalidReference);
  if (!isSmallInteger(o)) return oeFail(oeWrongClass);
  *value = smallIntegerValue(o);
  return o;
}

Oop oeOEToCchar(Oop o, char *value) {
  if (!value) return oeFail(oeBadIndex);
  if (!isValidReference(o)) return oeFail(oeInvalidReference);
  // Only the low 8 bits of the character reach C: value 0x141 arrives as 0x41. A wider character
  // is not an error.
  if (!isCharacter(o)) return oeFail(oeWrongClass);
  *value = (char)(characterValue(o) & 0xff);
  return o;
}

Oop oeOEToCfloat(Oop o, float *value) {
  if (!value) return oeFail(oeBadIndex);
  if (!isValidReference(o)) return oeFail(oeInvalidReference);
  // The false lets instances of Float subclasses through, unlike oeFloatAt, which wants the exact
  // class.
  return floatValueOf(o, value, false) ? o : oeFail(oeWrongClass);
}

Oop oeOEToCdouble(Oop o, double *value) {
  if (!value) return oeFail(oeBadIndex);
  if (!isValidReference(o)) return oeFail(oeInvalidReference);
  return doubleValueOf(o, value, false) ? o : oeFail(oeWrongClass);
}

Oop oeCtoOEbool(int value) { return value ? trueOop() : falseOop(); }

// A value outside the SmallInteger range fails with code 1; no large integer is made for it. The
// SmallInteger 0 carries tag bits, so it cannot be mistaken for the failing answer 0.
Oop oeCtoOEint(int value) { return fitsSmallInteger(value) ? smallIntegerOop(value) : oeFail(oeBadIndex); }

// The cast keeps a signed char from turning negative: the byte 0xE9 becomes character 233, not
// -23.
Oop oeCtoOEchar(char value) { return characterOop((uint8_t)value); }

Oop oeCtoOEfloat(float value) {
  Oop f = newImmutableFloat(value);
  return f ? f : oeFail(oeNoMemory);
}

Oop oeCtoOEdouble(double value) {
  Oop d = newImmutableDouble(value);
  return d ? d : oeFail(oeNoMemory);
}

// ---- tests ----

int oeIsCharacter(Oop o) { return isCharacter(o); }
// Looks at one tag bit of the word and follows nothing, so it can be asked of any word; the same
// goes for oeIsImmediate.
int oeIsInteger(Oop o) { return (o & 2) != 0; }
int oeIsImmediate(Oop o) { return (o & 1) != 0; }
int oeCouldBeOop(Oop o) { return isValidReference(o); }
int oeIsBoolean(Oop o) { return o == trueOop() || o == falseOop(); }
// Exact class only: an instance of a Float subclass answers 0 here although oeOEToCfloat converts
// it. oeIsDouble treats Double the same way.
int oeIsFloat(Oop o) { return isValidReference(o) && isHeapOop(o) && classOf(o) == sysOop(floatClassX); }
int oeIsDouble(Oop o) { return isValidReference(o) && isHeapOop(o) && classOf(o) == sysOop(doubleClassX); }
int oeIsByteLike(Oop o) { return isValidReference(o) && isBytesObj(o); }
int oeIsByteArray(Oop o) { return isValidReference(o) && isBytesObj(o) && hasStandardAccess(o, byteArrayClassX, 0); }
int oeIsString(Oop o) { return isValidReference(o) && isStringObject(o); }

int oeIsKindOf(Oop o, Oop cls) {
  // o may be an immediate, which has a class too, but cls has to be a heap object.
  if (!isValidReference(o) || !isValidReference(cls) || !isHeapOop(cls)) return 0;
  return isKindOf(o, cls);
}

int oeIsArrayOfFloat(Oop o) {
  if (!isValidReference(o) || !isArrayLike(o)) return 0;
  // Only the indexed part is looked at; named instance variables of an Array-like object are
  // skipped. An empty array answers 1, as no element speaks against it.
  uint32_t named = namedSlotCount(o), n = indexedSlotCount(o);
  for (uint32_t i = 0; i < n; i++)
    if (!oeIsFloat(slotsOf(hdr(o))[named + i])) return 0;
  return 1;
}

int oeIsArrayOfInteger(Oop o) {
  if (!isValidReference(o) || !isArrayLike(o)) return 0;
  uint32_t named = namedSlotCount(o), n = indexedSlotCount(o);
  // No element needs a validity test here, because the SmallInteger test looks at the tag and
  // reads no object.
  for (uint32_t i = 0; i < n; i++)
    if (!isSmallInteger(slotsOf(hdr(o))[named + i])) return 0;
  return 1;
}

Oop oeClass(Oop o) { return isValidReference(o) ? classOf(o) : oeFail(oeInvalidReference); }

int oeClassType(Oop o) { return classType(o); }

// ---- access ----

void *oeOopDataPtr(Oop o) {
  // An immediate has no body, so it answers null like an invalid word, and no error code is
  // recorded.
  if (!isValidReference(o) || !isHeapOop(o)) return nullptr;
  // The address points into the object itself, so it holds only as long as the object stays where
  // it is.
  return bytesOf(hdr(o));
}

Oop oeInstVarSize(Oop o, int *size) {
  if (!size) return oeFail(oeBadIndex);
  // An immediate passes this test and counts as having 0 named variables; oeIndexVarSize refuses
  // it with code 3 instead.
  if (!isValidReference(o)) return oeFail(oeInvalidReference);
  *size = isImmediate(o) ? 0 : (int)namedSlotCount(o);
  return o;
}

Oop oeIndexVarSize(Oop o, int *size) {
  if (!size) return oeFail(oeBadIndex);
  if (!isValidReference(o)) return oeFail(oeInvalidReference);
  // The size that follows is counted in elements for a pointer object and in bytes for a byte
  // object: a byte body of 6 bytes gives 6, whatever its element width.
  if (isImmediate(o)) return oeFail(oeWrongClass);
  *size = isPointerObj(o) ? (int)indexedSlotCount(o) : (int)byteSize(hdr(o));
  return o;
}

Oop oeBasicAt(Oop o, int index) {
  if (!isValidReference(o)) return oeFail(oeInvalidReference);
  if (!isPointerObj(o)) return oeFail(oeWrongClass);
  if (int code = indexCode(index, indexedSlotCount(o))) return oeFail(code);
  // With 2 named slots, index 1 reads slot 2. The check above used the indexed count, so the sum
  // stays inside the body.
  return slotsOf(hdr(o))[namedSlotCount(o) + (uint32_t)index - 1];
}

Oop oeBasicAtPut(Oop o, int index, Oop value) {
  // The value is tested as well as the holder, so that no made-up word gets into the heap for the
  // collector to follow.
  if (!isValidReference(o) || !isValidReference(value)) return oeFail(oeInvalidReference);
  if (!isPointerObj(o)) return oeFail(oeWrongClass);
  if (int code = indexCode(index, indexedSlotCount(o))) return oeFail(code);
  if (!storeChecked(o, namedSlotCount(o) + (uint32_t)index - 1, value)) return oeFail(oeRegistrationFailed);
  return o;
}

Oop oeInstVarAt(Oop o, int index) {
  if (!isValidReference(o)) return oeFail(oeInvalidReference);
  if (!isPointerObj(o)) return oeFail(oeWrongClass);
  uint32_t named = namedSlotCount(o);
  // The named count comes from the class format, not from the object. Should the body be shorter,
  // the smaller number bounds the index: 4 named variables with 3 slots accept 1 to 3.
  if (named > slotCount(hdr(o))) named = slotCount(hdr(o));
  if (int code = indexCode(index, named)) return oeFail(code);
  return slotsOf(hdr(o))[index - 1];
}

Oop oeInstVarAtPut(Oop o, int index, Oop value) {
  if (!isValidReference(o) || !isValidReference(value)) return oeFail(oeInvalidReference);
  if (!isPointerObj(o)) return oeFail(oeWrongClass);
  uint32_t named = namedSlotCount(o);
  if (named > slotCount(hdr(o))) named = slotCount(hdr(o));
  if (int code = indexCode(index, named)) return oeFail(code);
  // Named variables come first in the body, so the index needs no offset beyond its base of 1.
  if (!storeChecked(o, (uint32_t)index - 1, value)) return oeFail(oeRegistrationFailed);
  return o;
}

Oop oeByteAt(Oop o, int index, char *value) {
  if (!value) return oeFail(oeBadIndex);
  if (!isValidReference(o)) return oeFail(oeInvalidReference);
  if (!isBytesObj(o)) return oeFail(oeWrongClass);
  // The bound is the byte size, and index 1 is the first byte. In an object with wider elements
  // this addresses single bytes, not elements.
  if (int code = indexCode(index, byteSize(hdr(o)))) return oeFail(code);
  *value = (char)bytesOf(hdr(o))[index - 1];
  return o;
}

Oop oeByteAtPut(Oop o, int index, char value) {
  if (!isValidReference(o)) return oeFail(oeInvalidReference);
  if (!isBytesObj(o)) return oeFail(oeWrongClass);
  if (int code = indexCode(index, byteSize(hdr(o)))) return oeFail(code);
  // A plain write is enough: a byte body holds no references, so there is nothing for the store
  // check to record.
  bytesOf(hdr(o))[index - 1] = (uint8_t)value;
  return o;
}

Oop oeFloatAt(Oop array, int index, float *value) {
  if (!value) return oeFail(oeBadIndex);
  uint32_t slot;
  if (int code = arrayElementSlot(array, index, &slot)) return oeFail(code);
  // The true asks for the exact class: an element of a Float subclass fails with code 3. Success
  // answers the array, the number goes to *value.
  return floatValueOf(slotsOf(hdr(array))[slot], value, true) ? array : oeFail(oeWrongClass);
}

Oop oeDoubleAt(Oop array, int index, double *value) {
  if (!value) return oeFail(oeBadIndex);
  uint32_t slot;
  if (int code = arrayElementSlot(array, index, &slot)) return oeFail(code);
  return doubleValueOf(slotsOf(hdr(array))[slot], value, true) ? array : oeFail(oeWrongClass);
}

Oop oeIntegerAt(Oop array, int index, int *value) {
  if (!value) return oeFail(oeBadIndex);
  uint32_t slot;
  if (int code = arrayElementSlot(array, index, &slot)) return oeFail(code);
  Oop e = slotsOf(hdr(array))[slot];
  // The element is tested before *value is written, so a failing call leaves the caller's integer
  // unchanged.
  if (!isSmallInteger(e)) return oeFail(oeWrongClass);
  *value = smallIntegerValue(e);
  return array;
}

Oop oeFloatAtPut(Oop array, int index, float value) {
  uint32_t slot;
  // Array and index are checked before the Float is made, so a bad call allocates nothing.
  if (int code = arrayElementSlot(array, index, &slot)) return oeFail(code);
  Oop f = newImmutableFloat(value);
  if (!f) return oeFail(oeNoMemory);
  // Allocation moves nothing until the next safe point.
  if (!storeChecked(array, slot, f)) return oeFail(oeRegistrationFailed);
  // The answer is the new Float, not the array, unlike oeBasicAtPut, which answers its receiver.
  return f;
}

Oop oeIntegerAtPut(Oop array, int index, int value) {
  uint32_t slot;
  if (int code = arrayElementSlot(array, index, &slot)) return oeFail(code);
  if (!fitsSmallInteger(value)) return oeFail(oeBadIndex);
  // No store check is needed: a SmallInteger is not a reference to a heap object.
  slotsOf(hdr(array))[slot] = smallIntegerOop(value);
  return smallIntegerOop(value);
}

// ---- allocation ----

Oop oeAllocFsObject(Oop cls) {
  if (!isValidReference(cls)) return oeFail(oeInvalidReference);
  // Only a class without the indexable bit is taken; an indexable one has to go through
  // oeAllocVsObject, which is told a size.
  if (classType(cls) != 1) return oeFail(oeWrongClass);
  ObjectHeader *h = allocFSObj(cls);
  return h ? oopOf(h) : oeFail(oeNoMemory);
}

static Oop allocIndexable(Oop cls, int size, bool fixed) {
  if (!isValidReference(cls)) return oeFail(oeInvalidReference);
  if (classType(cls) != 2) return oeFail(oeWrongClass);
  // Negative sizes are stopped before the casts to unsigned below, where -1 would read as
  // 4294967295.
  if (size < 0) return oeFail(oeBadIndex);
  // Fixed space holds byte bodies only; it grows when it has no room.
  if (fixed && formatIsPointers(classFormat(cls))) return oeFail(oeWrongClass);
  // A size above the limit counts as lack of memory (5), while a negative one is a bad value (1).
  if ((uint32_t)size > maxIndexedCount) return oeFail(oeNoMemory);
  ObjectHeader *h = fixed ? allocBytesInFixedSpace(cls, (uint32_t)size) : allocVSObj(cls, (uint32_t)size);
  return h ? oopOf(h) : oeFail(oeNoMemory);
}

Oop oeAllocVsObject(Oop cls, int size) { return allocIndexable(cls, size, false); }
Oop oeAllocVsObjectInFixedSpace(Oop cls, int size) { return allocIndexable(cls, size, true); }

static Oop allocFilledBytes(int classX, int fill, int size) {
  if (size < 0) return oeFail(oeBadIndex);
  ObjectHeader *h = allocVSObj(sysOop(classX), (uint32_t)size);
  if (!h) return oeFail(oeNoMemory);
  // The callers pass the fill through uint8_t, so a negative char still stands for its byte value.
  // With size 0 nothing is written.
  memset(bytesOf(h), fill, (uint32_t)size);
  return oopOf(h);
}

Oop oeAllocByteArray(char fill, int size) { return allocFilledBytes(byteArrayClassX, (uint8_t)fill, size); }
Oop oeAllocString(char fill, int size) { return allocFilledBytes(byteStringClassX, (uint8_t)fill, size); }

Oop oeAllocArray(Oop fill, int size) {
  if (size < 0) return oeFail(oeBadIndex);
  if (!isValidReference(fill)) return oeFail(oeInvalidReference);
  ObjectHeader *h = allocVSObj(sysOop(arrayClassX), (uint32_t)size);
  if (!h) return oeFail(oeNoMemory);
  // One check covers the whole loop, since holder and value are the same for each slot. With size
  // 0 nothing is stored and the check is skipped.
  if (size && !storeCheckNoFail(h, fill)) return oeFail(oeRegistrationFailed);
  for (int i = 0; i < size; i++) slotsOf(h)[i] = fill;
  return oopOf(h);
}

// ---- bulk copies ----

// The first slot and the count that fits from a 1-based start.
// A null data pointer is refused when there is something to copy.
static int arrayRange(Oop array, const void *data, int start, int count, uint32_t *first, uint32_t *n, bool *empty) {
  if (!isValidReference(array)) return oeInvalidReference;
  if (!isArrayLike(array)) return oeWrongClass;
  uint32_t size = indexedSlotCount(array);
  *empty = size == 0;
  // An empty array succeeds whatever start is, and *first and *n are not touched: the callers set
  // them to 0 beforehand, so their loops do not run.
  if (*empty) return 0;
  if (start < 1 || (uint32_t)start > size) return oeBadIndex;
  // With 10 elements and start 8, left is 3: a count of 5 is cut to 3, a count of 2 stays 2 and a
  // negative count copies nothing.
  uint32_t left = size - (uint32_t)start + 1;
  *n = count < 0 ? 0 : ((uint32_t)count < left ? (uint32_t)count : left);
  *first = namedSlotCount(array) + (uint32_t)start - 1;
  return *n && !data ? oeBadIndex : 0;
}

Oop oeCopyCtoOEintArray(Oop array, const int *ints, int count, int start, int *copied) {
  uint32_t first = 0, n = 0;
  bool empty;
  // *copied is set to 0 right after this test, so a call refused for its range or receiver reports
  // no elements copied.
  if (!copied) return oeFail(oeBadIndex);
  *copied = 0;
  if (int code = arrayRange(array, ints, start, count, &first, &n, &empty)) return oeFail(code);
  for (uint32_t i = 0; i < n; i++) {
    // Unlike the other array copies, a bad element does not stop this one. Copying 1, an int too
    // large, and 3 stores 1, nil, 3, answers the array with *copied 3, and shows the trouble only
    // in the error word.
    if (fitsSmallInteger(ints[i])) {
      slotsOf(hdr(array))[first + i] = smallIntegerOop(ints[i]);
    } else {
      // Out of range: the slot gets nil and the copy goes on.
      oeErrorCode = oeBadIndex;
      slotsOf(hdr(array))[first + i] = nilOop();
    }
  }
  *copied = (int)n;
  return array;
}

Oop oeCopyOEtoCintArray(Oop array, int *ints, int count, int start, int *copied) {
  uint32_t first = 0, n = 0;
  bool empty;
  if (!copied) return oeFail(oeBadIndex);
  *copied = 0;
  if (int code = arrayRange(array, ints, start, count, &first, &n, &empty)) return oeFail(code);
  for (uint32_t i = 0; i < n; i++) {
    Oop e = slotsOf(hdr(array))[first + i];
    // Stops at the first element that is not a SmallInteger. If that is the third, *copied is 2
    // and ints[0] and ints[1] have already been written.
    if (!isSmallInteger(e)) {
      *copied = (int)i;
      return oeFail(oeWrongClass);
    }
    ints[i] = smallIntegerValue(e);
  }
  *copied = (int)n;
  return array;
}

Oop oeCopyCtoOEfloatArray(Oop array, const float *floats, int count, int start, int *copied) {
  uint32_t first = 0, n = 0;
  bool empty;
  if (!copied) return oeFail(oeBadIndex);
  *copied = 0;
  if (int code = arrayRange(array, floats, start, count, &first, &n, &empty)) return oeFail(code);
  for (uint32_t i = 0; i < n; i++) {
    // Each element gets its own new Float. *copied is raised after each store, so if memory runs
    // out at the fourth, it says 3 and those three stay in the array.
    Oop f = newImmutableFloat(floats[i]);
    if (!f) return oeFail(oeNoMemory);
    if (!storeChecked(array, first + i, f)) return oeFail(oeRegistrationFailed);
    *copied = (int)i + 1;
  }
  return array;
}

Oop oeCopyOEtoCfloatArray(Oop array, float *floats, int count, int start, int *copied) {
  uint32_t first = 0, n = 0;
  bool empty;
  if (!copied) return oeFail(oeBadIndex);
  *copied = 0;
  if (int code = arrayRange(array, floats, start, count, &first, &n, &empty)) return oeFail(code);
  for (uint32_t i = 0; i < n; i++) {
    // Float subclasses are accepted here, as in oeOEToCfloat. On failure *copied is the 0-based
    // position of the element that did not fit.
    if (!floatValueOf(slotsOf(hdr(array))[first + i], &floats[i], false)) {
      *copied = (int)i;
      return oeFail(oeWrongClass);
    }
  }
  *copied = (int)n;
  return array;
}

// Byte copies: the count is the smaller of the length and the bytes from
// start to the end.
static Oop copyBytes(Oop o, void *c, int length, int start, int *copied, bool toObject, bool strings) {
  if (!copied) return oeFail(oeBadIndex);
  *copied = 0;
  if (!isValidReference(o)) return oeFail(oeInvalidReference);
  // The string forms want String access, the byte forms take any byte object; otherwise the two
  // pairs behave alike.
  if (strings ? !isStringObject(o) : !isBytesObj(o)) return oeFail(oeWrongClass);
  uint32_t size = byteSize(hdr(o));
  // An empty body succeeds with *copied 0, before start is looked at, as no start could be in
  // range.
  if (size == 0) return o;
  if (start < 1 || (uint32_t)start > size) return oeFail(oeBadIndex);
  // With 8 bytes and start 7, left is 2, so a length of 5 copies 2 bytes and *copied tells the
  // caller so.
  uint32_t left = size - (uint32_t)start + 1;
  uint32_t n = length < 0 ? 0 : ((uint32_t)length < left ? (uint32_t)length : left);
  if (n && !c) return oeFail(oeBadIndex);
  uint8_t *body = bytesOf(hdr(o)) + start - 1;
  // toObject alone decides the direction; the range and the body address are worked out the same
  // way for both.
  if (toObject) memcpy(body, c, n);
  else memcpy(c, body, n);
  *copied = (int)n;
  return o;
}

Oop oeCopyCtoOEbytes(Oop o, const void *bytes, int length, int start, int *copied) {
  // Casting const away is harmless because with toObject true copyBytes only reads through the
  // pointer.
  return copyBytes(o, const_cast<void *>(bytes), length, start, copied, true, false);
}
Oop oeCopyOEtoCbytes(Oop o, void *bytes, int length, int start, int *copied) {
  return copyBytes(o, bytes, length, start, copied, false, false);
}
Oop oeCopyCtoOEstring(Oop o, const char *chars, int length, int start, int *copied) {
  return copyBytes(o, const_cast<char *>(chars), length, start, copied, true, true);
}
Oop oeCopyOEtoCstring(Oop o, char *chars, int length, int start, int *copied) {
  return copyBytes(o, chars, length, start, copied, false, true);
}

}  // extern "C"

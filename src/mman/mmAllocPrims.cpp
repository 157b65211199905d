// The allocation primitives: basicNew, new: and shallowCopy in new space and
// in perm space, new: without clearing, and the fixed-space primitives.
//
// The body-address primitive hands an address to C code; only a receiver
// with size code 2018 whose body lies inside a fixed-space segment gets one,
// so no address outside fixed space ever leaves it.
#include <cstring>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmNewSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static Oop failNoSpace(uint32_t detail) {
  return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfNoMemory), detail));
}

// An indexed size for the class: a SmallInteger in range, which a Float or
// Double class takes only as its one size.
static bool countArgument(Oop cls, Oop n, uint32_t *count) {
  if (!isSmallInteger(n) || smallIntegerValue(n) < 0 || (uint32_t)smallIntegerValue(n) > maxIndexedCount) return false;
  *count = (uint32_t)smallIntegerValue(n);
  return byteSizeFitsClass(cls, *count);
}

// basicNew and new: are the same in every space but for the allocators:
// one for pointer bodies (named slots, body bytes, flags; nil-filled) and
// one for byte bodies (byte count; zero-filled).
using PointerAlloc = ObjectHeader *(*)(Oop cls, uint32_t named, uint32_t bytes, uint32_t flags);
using ByteAlloc = ObjectHeader *(*)(Oop cls, uint32_t count);

template <PointerAlloc allocPointers>
static Oop primBasicNewIn(Oop cls) {
  if (!isInstantiableClass(cls)) return fail(pfWrongClass);
  uint32_t format = classFormat(cls);
  if (formatIsIndexable(format)) return fail(pfWrongClass);
  uint32_t named = namedSlotsOfFormat(format);
  uint32_t flags = flagsPointers | ((format & cfEphemeron) ? fGCSpecial | fEphemeronNotWeak : 0);
  ObjectHeader *h = allocPointers(cls, named, named * 4, flags);
  return h ? oopOf(h) : failNoSpace(named * 4);
}

template <PointerAlloc allocPointers, ByteAlloc allocBytes>
static Oop primNewIn(Oop cls, Oop n) {
  if (!isInstantiableClass(cls) || !formatIsIndexable(classFormat(cls)) || formatNamesSlotsOverBytes(classFormat(cls)))
    return fail(pfWrongClass);
  uint32_t count;
  if (!countArgument(cls, n, &count)) return fail(pfBadArgument);
  uint32_t format = classFormat(cls);
  ObjectHeader *h;
  uint32_t bytes;
  if (formatIsPointers(format)) {
    uint32_t named = namedSlotsOfFormat(format);
    bytes = (named + count) * 4;
    h = allocPointers(cls, named, bytes, flagsPointers | ((format & cfWeak) ? fGCSpecial : 0));
  } else {
    bytes = count;
    h = allocBytes(cls, count);
  }
  return h ? oopOf(h) : failNoSpace(bytes);
}

static Oop primShallowCopy(Oop receiver) {
  if (isImmediate(receiver)) return receiver;
  ObjectHeader *copy = createShallowCopyOf(hdr(receiver));
  return copy ? oopOf(copy) : failNoSpace(byteSize(hdr(receiver)));
}

static Oop primNewUncleared(Oop cls, Oop n) {
  if (!isInstantiableClass(cls) || !formatIsByteIndexable(classFormat(cls)) || formatNamesSlotsOverBytes(classFormat(cls)))
    return fail(pfWrongClass);
  uint32_t count;
  if (!countArgument(cls, n, &count)) return fail(pfBadArgument);
  ObjectHeader *h = allocInEdenUnderLimit(cls, count, flagsBytes);
  if (!h) h = allocSmallObj(cls, 0, count, flagsBytes, noFill);
  return h ? oopOf(h) : failNoSpace(count);
}

static Oop primIsInFixedSpace(Oop receiver) {
  if (isImmediate(receiver)) return fail(pfWrongClass);
  return booleanOop(sizeCode(hdr(receiver)) == sizeCodeFixed);
}

// ---- Perm space.

static ObjectHeader *permPointerObj(Oop cls, uint32_t named, uint32_t bytes, uint32_t flags) {
  return allocInPermSpace(cls, named, bytes, flags, nilOop());
}

static ObjectHeader *permByteObj(Oop cls, uint32_t count) { return allocInPermSpace(cls, 0, count, flagsBytes, 0); }

// A shallow copy in perm space. Being a perm copy of anything, it goes into
// both remembered tables at once, so its slots need no store checks.
static Oop primShallowCopyInPerm(Oop receiver) {
  if (isImmediate(receiver)) return receiver;
  ObjectHeader *h = hdr(receiver);
  uint32_t bytes = byteSize(h);
  if (h->classWord & 1) return failNoSpace(bytes);
  bool pointers = hasPointers(h);
  ObjectHeader *copy = allocInPermSpace(h->classWord, pointers ? bytes / 4 : 0, bytes,
                                        pointers ? flagsPointers : flagsBytes, noFill);
  if (!copy) return failNoSpace(bytes);
  if (bytes) memcpy(bodyOf(copy), bodyOf(h), wordsForBytes(bytes) * 4);
  if (pointers) copy->flags |= gcSpecialFlagsOfFormat(classFormat(h->classWord));
  if (currentIncGCState == incMarking && isMarked(copy)) incMarkObj(copy);
  if (!registerInRt(copy) || !registerInOldRt(copy)) rtOverflow("src/mman/mmAllocPrims", __LINE__);
  return oopOf(copy);
}

// ---- Fixed space.

static Oop newInFixedSpace(Oop cls, Oop n, bool clear) {
  if (!isInstantiableClass(cls) || !formatIsByteIndexable(classFormat(cls)) || formatNamesSlotsOverBytes(classFormat(cls)))
    return fail(pfWrongClass);
  uint32_t count;
  if (!countArgument(cls, n, &count)) return fail(pfBadArgument);
  ObjectHeader *h = allocInFixedSpace(cls, count, flagsBytes, noFill);
  if (!h) return failNoSpace(count);
  if (clear) memset(bytesOf(h), 0, wordsForBytes(count) * 4);
  return oopOf(h);
}

static Oop primNewInFixedSpace(Oop cls, Oop n) { return newInFixedSpace(cls, n, true); }
static Oop primNewInFixedSpaceUncleared(Oop cls, Oop n) { return newInFixedSpace(cls, n, false); }

// The body address of a fixed-space object, for C code.
static Oop primFixedBodyAddress(Oop receiver) {
  if (isImmediate(receiver)) return fail(pfWrongClass);
  ObjectHeader *h = hdr(receiver);
  if (sizeCode(h) != sizeCodeFixed || !existsFixedSpaceSegmentFor(h->dataPtr)) return fail(pfWrongClass);
  Oop address = cUnsignedToOop(h->dataPtr, 0);
  return address ? address : fail(pfNoMemory);
}

void initAllocationPrims(void) {
  addCPrimitive(320, primBasicNewIn<permPointerObj>, 0);
  addCPrimitive(321, primNewIn<permPointerObj, permByteObj>, 1);
  addCPrimitive(533, primShallowCopyInPerm, 0);
  addCPrimitive(1040, primNewInFixedSpace, 1);
  addCPrimitive(1044, primFixedBodyAddress, 0);
  addCPrimitive(1045, primNewInFixedSpaceUncleared, 1);
  addCPrimitive(70, primBasicNewIn<allocPointerObj>, 0);
  addCPrimitive(71, primNewIn<allocPointerObj, allocVSObj>, 1);
  addCPrimitive(532, primShallowCopy, 0);
  addCPrimitive(1041, primIsInFixedSpace, 0);
  addCPrimitive(1046, primNewUncleared, 1);
}

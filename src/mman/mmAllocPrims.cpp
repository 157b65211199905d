// The allocation primitives of new space: basicNew, new:, shallowCopy, new:
// without clearing, and the fixed-space test. (The perm-space and
// fixed-space allocation primitives come with those spaces.)
#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static Oop fail(int kind, uint32_t numArgs) { return failPrimitive(PrimitiveErrorCodes(kind), numArgs); }
static Oop failNoSpace(uint32_t detail, uint32_t numArgs) {
  return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfNoMemory), detail), numArgs);
}

// A receiver that can be a class: a pointer object with a SmallInteger format slot.
static bool isClassLike(Oop cls) {
  if (isImmediate(cls) || !hasPointers(hdr(cls)) || slotCount(hdr(cls)) <= (uint32_t)classFormatSlot) return false;
  return isSmallInteger(slotsOf(hdr(cls))[classFormatSlot]);
}

static bool countArgument(Oop n, uint32_t *count) {
  if (!isSmallInteger(n) || smallIntegerValue(n) < 0 || (uint32_t)smallIntegerValue(n) > maxIndexedCount) return false;
  *count = (uint32_t)smallIntegerValue(n);
  return true;
}

static ObjectHeader *newPointerObj(Oop cls, uint32_t named, uint32_t bytes, uint32_t flags) {
  Oop nil = nilOop();
  if (ObjectHeader *h = allocInEdenUnderLimit(cls, bytes, flags)) {
    fillWords(bodyOf(h), bytes / 4, nil);
    return h;
  }
  if (bytes <= largeBodyThreshold) return allocSmallObj(cls, named, bytes, flags, nil);
  return allocLargePointerObj(cls, named, bytes, flags, nil);
}

static Oop primBasicNew(Oop cls) {
  if (!isClassLike(cls)) return fail(pfWrongClass, 0);
  uint32_t format = classFormat(cls);
  if (formatIsIndexable(format)) return fail(pfWrongClass, 0);
  uint32_t named = namedSlotsOfFormat(format);
  uint32_t flags = flagsPointers | ((format & cfEphemeron) ? fGCSpecial | fEphemeronNotWeak : 0);
  ObjectHeader *h = newPointerObj(cls, named, named * 4, flags);
  return h ? oopOf(h) : failNoSpace(named * 4, 0);
}

static Oop primNew(Oop cls, Oop n) {
  if (!isClassLike(cls) || !formatIsIndexable(classFormat(cls))) return fail(pfWrongClass, 1);
  uint32_t count;
  if (!countArgument(n, &count)) return fail(pfBadArgument, 1);
  uint32_t format = classFormat(cls);
  ObjectHeader *h;
  uint32_t bytes;
  if (formatIsPointers(format)) {
    uint32_t named = namedSlotsOfFormat(format);
    bytes = (named + count) * 4;
    h = newPointerObj(cls, named, bytes, flagsPointers | ((format & cfWeak) ? fGCSpecial : 0));
  } else {
    bytes = count;
    h = allocVSObj(cls, count);
  }
  return h ? oopOf(h) : failNoSpace(bytes, 1);
}

static Oop primShallowCopy(Oop receiver) {
  if (isImmediate(receiver)) return receiver;
  ObjectHeader *copy = createShallowCopyOf(hdr(receiver));
  return copy ? oopOf(copy) : failNoSpace(byteSize(hdr(receiver)), 0);
}

static Oop primNewUncleared(Oop cls, Oop n) {
  if (!isClassLike(cls) || !formatIsByteIndexable(classFormat(cls))) return fail(pfWrongClass, 1);
  uint32_t count;
  if (!countArgument(n, &count)) return fail(pfBadArgument, 1);
  ObjectHeader *h = allocInEdenUnderLimit(cls, count, flagsBytes);
  if (!h) h = allocSmallObj(cls, 0, count, flagsBytes, noFill);
  return h ? oopOf(h) : failNoSpace(count, 1);
}

static Oop primIsInFixedSpace(Oop receiver) {
  if (isImmediate(receiver)) return fail(pfWrongClass, 0);
  return booleanOop(sizeCode(hdr(receiver)) == sizeCodeFixed);
}

void initAllocationPrims(void) {
  addCPrimitive(70, primBasicNew, 0);
  addCPrimitive(71, primNew, 1);
  addCPrimitive(532, primShallowCopy, 0);
  addCPrimitive(1041, primIsInFixedSpace, 0);
  addCPrimitive(1046, primNewUncleared, 1);
}

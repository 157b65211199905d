// Failure values of primitives and class-membership tests.
#include "ext/exPrimUtil.h"

#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"

static const char thisFile[] = "src/ext/exPrimUtil";

Oop PrimitiveErrorCodes(int kind) {
  ObjectHeader *table = hdr(sysOop(primErrorCodesX));
  if (kind < 0 || (uint32_t)kind >= slotCount(table)) return smallIntegerOop(-(kind + 1));
  return slotsOf(table)[kind];
}

Oop cloneErrorWith(Oop failure, uint32_t detail) {
  if (isImmediate(failure) || !detail || !hasPointers(hdr(failure)) || !slotCount(hdr(failure))) return failure;
  ObjectHeader *copy = createShallowCopyOf(hdr(failure));
  if (!copy) return failure;
  Oop value = fitsSmallInteger(detail) ? smallIntegerOop((int32_t)detail) : smallIntegerOop(smallIntegerMax);
  storeSlot(copy, 0, value, thisFile, __LINE__);
  return oopOf(copy);
}

int inheritsFrom1(Oop cls, Oop candidate) {
  Oop nil = nilOop();
  if (candidate == nil) return 0;
  for (Oop c = cls; c && c != nil; c = slotsOf(hdr(c))[classSuperclassSlot])
    if (c == candidate) return 1;
  return 0;
}

int isKindOf(Oop object, Oop cls) { return inheritsFrom1(classOf(object), cls); }

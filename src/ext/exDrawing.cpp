// Object shapes shared by the X11 and the Windows drawing primitives.
#include "ext/exDrawing.h"

#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "stack/basicAccess.h"
#include "tran/primCall.h"

extern "C" {

// Shape tests, failure answers and allocators for drawing primitives. The tests establish that an
// oop is a heap object before reading its header, and answer 0 without failing the primitive, so
// the caller chooses the failure. The allocators answer 0 when they get no memory.
int isByteObjectOfAtLeast(Oop o, uint32_t bytes) {
  return isHeapOop(o) && !hasPointers(hdr(o)) && byteSize(hdr(o)) >= bytes;
}

int isPointerObjectOfAtLeast(Oop o, uint32_t slots) {
  return isHeapOop(o) && hasPointers(hdr(o)) && slotCount(hdr(o)) >= slots;
}

int pointValues(Oop point, int32_t *x, int32_t *y) {
  if (!isHeapOop(point) || !hasPointers(hdr(point)) || slotCount(hdr(point)) < 2 ||
      !isKindOf(point, sysOop(pointClassX)))
    return 0;
  Oop px = slotsOf(hdr(point))[0], py = slotsOf(hdr(point))[1];
  // Both coordinates are checked before either is stored, so an answer of 0 leaves *x and *y
  // untouched.
  if (!isSmallInteger(px) || !isSmallInteger(py)) return 0;
  *x = smallIntegerValue(px);
  *y = smallIntegerValue(py);
  return 1;
}

int isPointsCollection(Oop points) {
  if (!isHeapOop(points) || !hasPointers(hdr(points))) return 0;
  Oop cls = classOf(points), array = sysOop(arrayClassX);
  return cls == array || basicAccessClass(cls, 0) == array;
}

Oop failBadState(int detail) {
  return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfBadReceiver), (uint32_t)detail));
}

Oop failBadArgument(int index) {
  return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfBadArgument), (uint32_t)index));
}

Oop newBytesObject(int classX, uint32_t bytes) {
  Oop cls = sysOop(classX);
  ObjectHeader *h = allocInEdenUnderLimit(cls, bytes, flagsBytes);
  // Only the eden path is cleared here; the fallback passes 0 as its last argument, where
  // newPointerObject passes nil.
  if (h)
    memset(bytesOf(h), 0, bytes);
  else
    h = allocSmallObj(cls, 0, bytes, flagsBytes, 0);
  return h ? oopOf(h) : 0;
}

Oop newPointerObject(int classX, uint32_t slots) {
  // The size is in bytes, four per slot: 3 slots request 12.
  ObjectHeader *h = allocSmallObj(sysOop(classX), 0, 4 * slots, flagsPointers, nilOop());
  return h ? oopOf(h) : 0;
}

}  // extern "C"

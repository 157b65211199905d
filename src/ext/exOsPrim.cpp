// Receivers, failures and answers shared by the operating-system primitives.
#include "ext/exOsPrim.h"

#include <cstring>

#include "mman/mmAccess.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "stack/basicAccess.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"

extern "C" {

// Helpers that take checked values out of image objects and build the answers and failures of
// primitives. The readers test an object's kind before touching its body and answer 0, null or
// false instead of failing, so the calling primitive chooses the failure. Paths go from osSlotOf
// through osStringOf into the caller's buffer.
Oop osSlotOf(Oop holder, uint32_t index) {
  if (!isHeapOop(holder) || !hasPointers(hdr(holder)) || slotCount(hdr(holder)) <= index) return 0;
  return slotsOf(hdr(holder))[index];
}

// The characters of a string: its bytes, or half of them for two-byte strings.
static uint32_t characterCount(Oop string) {
  Oop cls = classOf(string), twoByte = sysOop(twoByteStringClassX);
  uint32_t bytes = byteSize(hdr(string));
  return cls == twoByte || basicAccessClass(cls, 0) == twoByte ? bytes / 2 : bytes;
}

bool osStringOf(Oop string, char *buffer, uint32_t maxBytes) {
  if (!isHeapOop(string) || !copyToCString(string, buffer, maxBytes)) return false;
  // The copy ends at its first zero byte, so a shorter strlen reveals a zero inside: four
  // characters with a zero third give 2 against 4.
  return strlen(buffer) == characterCount(string);
}

bool osPathOf(Oop holder, char *buffer, uint32_t maxBytes) {
  Oop path = osSlotOf(holder, 0);
  return path && osStringOf(path, buffer, maxBytes);
}

bool osDescriptorOf(Oop receiver, int *fd) {
  // Slot 0 holds the path, so an object with a single slot has no descriptor.
  Oop d = osSlotOf(receiver, 1);
  if (!d || !isSmallInteger(d)) return false;
  *fd = smallIntegerValue(d);
  return true;
}

Oop osFailWithError(int error) {
  return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfOsError), (uint32_t)error));
}

Oop osFailWithDetail(int kind, int32_t detail) {
  // The 1 is only a placeholder: cloneErrorWith makes no copy for a detail of 0. If it hands back
  // the shared table entry itself, that entry must not be written.
  Oop failure = cloneErrorWith(PrimitiveErrorCodes(kind), 1);
  // A fresh copy lies in new space: a SmallInteger needs no store check.
  if (failure != PrimitiveErrorCodes(kind)) slotsOf(hdr(failure))[0] = smallIntegerOop(detail);
  return failPrimitive(failure);
}

bool osIsArrayLike(Oop o, uint32_t *count) {
  if (!isPointerObject(o)) return false;
  Oop array = sysOop(arrayClassX), cls = classOf(o);
  if (cls != array && basicAccessClass(cls, 0) != array) return false;
  *count = indexedSlotsOf(o);
  return true;
}

Oop *osArraySlots(Oop o, uint32_t *count) {
  if (!osIsArrayLike(o, count)) return nullptr;
  // Indexed slots follow the named ones: with two named slots the first element is slot 2.
  return slotsOf(hdr(o)) + namedSlotsOf(o);
}

bool osIsByteArrayLike(Oop o) {
  if (!isByteObject(o)) return false;
  Oop bytes = sysOop(byteArrayClassX), cls = classOf(o);
  return cls == bytes || basicAccessClass(cls, 0) == bytes;
}

bool osIsBytes(Oop o) { return isByteObject(o); }

Oop osNewArray(uint32_t count) {
  ObjectHeader *h = allocVSObj(sysOop(arrayClassX), count);
  return h ? oopOf(h) : 0;
}

Oop osString(const char *text) { return STStringWithSize(text, (uint32_t)strlen(text)); }

// With no request pending the value is answered directly, without a commit.
Oop osAnswerCommitting(Oop value) { return anyRequests() ? commitPrimitiveAndHandleRequests(value) : value; }

// The sum is formed in 64 bits and then cut to 32: system time 0 gives 2177452800, and 2117514496
// wraps to 0.
uint32_t osImageTime(int64_t systemSeconds) { return (uint32_t)(systemSeconds + secondsFrom1901To1970); }

}  // extern "C"

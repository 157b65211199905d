// Receivers, failures and answers shared by the operating-system primitives.
#include "plat/unxOsPrim.h"

#include <cstring>

#include "mman/mmRegistry.h"
#include "plat/unxIdle.h"
#include "stack/basicAccess.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"

extern "C" {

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

bool osPathOf(Oop holder, char *buffer, uint32_t maxBytes) {
  Oop path = osSlotOf(holder, 0);
  if (!path || !copyToCString(path, buffer, maxBytes)) return false;
  return strlen(buffer) == characterCount(path);
}

bool osDescriptorOf(Oop receiver, int *fd) {
  Oop d = osSlotOf(receiver, 1);
  if (!d || !isSmallInteger(d)) return false;
  *fd = smallIntegerValue(d);
  return true;
}

bool osValidDescriptorOf(Oop receiver, int *fd) { return osDescriptorOf(receiver, fd) && *fd >= 0 && *fd < max_fds; }

Oop osFail(int kind, uint32_t numArgs) { return failPrimitive(PrimitiveErrorCodes(kind), numArgs); }

Oop osFailWithError(int error, uint32_t numArgs) {
  return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfOsError), (uint32_t)error), numArgs);
}

Oop osAnswerCommitting(Oop value) { return anyReq != anyAck ? commitPrimitiveAndHandleRequests(value) : value; }

uint32_t osImageTime(int64_t systemSeconds) { return (uint32_t)(systemSeconds + secondsFrom1901To1970); }

}  // extern "C"

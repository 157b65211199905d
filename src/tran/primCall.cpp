// Failing and committing a C primitive.
#include "tran/primCall.h"

#include "mman/mmRegistry.h"
#include "stack/vmRequests.h"

PrimCallState primCallState = {};

Oop failPrimitive(Oop error, uint32_t numArgs) {
  primCallState.numArgs = numArgs;
  primCallState.primErr = error;
  if (numArgs > 2) return 0;
  primCallState.failedShort = 1;
  return primCallState.receiver;
}

Oop commitPrimitiveAndHandleRequests(Oop value) {
  primCallState.receiver = 0;
  int slot = isHeapOop(value) ? registerNewSysOop(value) : -1;
  handleRequests();
  if (slot >= 0) value = freeSysOopSlot(slot);
  return value;
}

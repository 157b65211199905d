// Failing a C primitive before it has committed.
#include "tran/primCall.h"

PrimCallState primCallState = {};

Oop failPrimitive(Oop error, uint32_t numArgs) {
  primCallState.numArgs = numArgs;
  primCallState.primErr = error;
  if (numArgs > 2) return 0;
  primCallState.failedShort = 1;
  return primCallState.receiver;
}

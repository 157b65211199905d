// The state of a primitive call and how a C primitive fails.
//
// The glue between translated code and C keeps this state in the current
// stack page; until the glue exists it lives in primCallState, where a test
// harness sets it up before calling a primitive and reads the failure back.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

struct PrimCallState {
  Oop receiver;    // non-zero while the call is uncommitted
  uint32_t numArgs;
  Oop savedEsi;    // the last two arguments of a call of more than two
  Oop savedEdi;
  uint32_t failAddr;
  Oop primErr;      // the failure value of a failed call
  int failedShort;  // a call of at most two arguments failed (the glue's primFailShort)
};

extern "C" {
extern PrimCallState primCallState;

// Records the failure and answers what the primitive must answer: 0 for more
// than two arguments, else the receiver (the glue then enters the failure
// code through the planted return address).
Oop failPrimitive(Oop error, uint32_t numArgs);
// Commits the running primitive with the value, serves every pending engine
// request and answers what the primitive must answer. Until the glue builds
// the primitive's frame, the value waits in a registry slot while the
// requests run, so that a collection they start cannot lose it.
Oop commitPrimitiveAndHandleRequests(Oop value);
}

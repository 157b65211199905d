// The Windows C call: call-outs (plain and through a COM interface
// pointer), the guarded call, threaded calls' halves and callback thunks.
#pragma once
#include <cstdint>

#include "ext/exCallArgs.h"
#include "ext/exCallKinds.h"
#include "mman/mmObject.h"

extern "C" {
// Set once any callback thunk or COM method thunk exists (the input path
// reads it: C may call into Smalltalk from a window procedure).
extern volatile int thunksCreated;

// The call through callCGuarded: 0 when the function returned, 1 when an
// exception inside it was taken (out holds its code and address).
int callCGuarded(uint32_t function, const void *area, uint32_t bytes, CallOut *out);

// A call-out, optionally through a COM interface: the interface pointer
// (when `interfacePointer` is not null) is passed first, as one word, so
// types hold the result kind, the interface's kind when given, then one kind
// per argument. It is read as a number before anything is allocated: an
// object holding it could move. Answers the result, the Semaphore of a
// threaded call, or 0 with the error filled.
Oop ntCallC(uint32_t flags, const uint32_t *interfacePointer, uint32_t function, const uint8_t *types, uint32_t count,
            uint32_t registerCount, const Oop *argumentWords, int32_t extraBytes, int32_t structureSize,
            CallCError *error);
}

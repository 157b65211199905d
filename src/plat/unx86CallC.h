// The i386 C call of the Linux build: argument areas laid out by C type
// kind, the call on the engine thread with faults turned into failures,
// callback thunks and their common entry.
#pragma once
#include <cstdint>

#include "ext/exCallArgs.h"
#include "ext/exCallKinds.h"
#include "mman/mmObject.h"

// A thunk: its code (28 bytes here, 24 in the Windows build:
// platpc/ntCallLogic.h), then its description. Its address is the key by
// which the image knows the callback.
#ifdef _WIN32
constexpr uint32_t thunkCodeBytes = 24;
#else
constexpr uint32_t thunkCodeBytes = 28;
#endif
struct CallbackThunk {
  uint8_t code[thunkCodeBytes];
  uint32_t totalArgBytes;
  uint32_t count;
  uint32_t resultSize;
  uint8_t kinds[4];  // the result kind, then one per argument; the sizes follow, word aligned
};
constexpr uint32_t thunkDescriptionOffset = thunkCodeBytes + 12;


extern "C" {
void callCArea(uint32_t function, const void *area, uint32_t bytes, CallOut *out);
void callbackThunkEntry(void);
int callbackThunkEntryC(CallbackThunk *thunk, uint32_t entrySp, CallbackAnswer *answer);

void pdSetNumBytesForKind(uint8_t *table);
int pdMustFlushICache(void);
// A thunk of count arguments (their kinds and sizes as the image gave them,
// at most 255), or null when the description is refused
// (ext/exThunkCheck.h) or no memory is left.
CallbackThunk *pdThunkCreate(uint32_t flags, uint32_t count, uint32_t resultKind, uint32_t resultSize,
                             const uint32_t *sizes, const uint32_t *kinds);
void pdThunkDestroy(CallbackThunk *thunk, uint32_t flags);
// A thunk's argument sizes.
uint32_t *thunkArgSizes(CallbackThunk *thunk);
// The callback's arguments as a byte object of the C data class, or nil.
Oop copyCallbackArgs(CallbackThunk *thunk, uint32_t arguments);

// Leaves a fault inside the C function of the innermost non-threaded call
// for that call, which then answers 0 with its error record filled as given.
// Returns when no call is in progress on this thread.
void pdAbandonCallC(int32_t code, uint32_t detail1, uint32_t detail2);
// A send from C gave up every C frame below that stack address (the C stack
// grows down): the guards of the calls made in those frames are forgotten.
void pdGiveUpCallsBelow(uintptr_t stackAddress);
// The number of non-threaded calls in progress on the engine thread (their
// guards); a C function called by a call-out that nothing encloses sees 1.
int pdCallDepth(void);

// Machine-level helpers.
uint32_t getfp(void);
uint32_t getsp(void);
uint64_t pun64BitReturn(uint32_t low, uint32_t high);
double pushDouble(double x);
void fstenv(void *buffer);

void initDynamicLoadPrimitives(void);
}

// C call-outs: the primitives that call C functions (337, 375, 394, 395),
// the registration of the link selector (334) and of the image's C type
// classes (336), and the state of the call in progress.
#pragma once
#include <cstdint>

#include "ext/exCallKinds.h"
#include "mman/mmObject.h"

// Call flags, after the shift by 2.
constexpr uint32_t cfLongComputation = 0x08;
constexpr uint32_t cfThreaded = 0x40;
// Bits 7-8 of the shifted flags: the thread level (allegiance) a threaded
// call asks for, handed to NBAPIThreadForCall.
inline uint32_t threadLevelOf(uint32_t flags) { return flags >> 7 & 3; }
constexpr int longCallMilliseconds = 10000;

extern "C" {
// Registry slots of the image's C type classes (-1 until primitive 336).
extern int CCompositeClassX, CCompositePointerClassX, CPointerClassX, CProcedurePointerClassX, CCallbackClassX,
    CDatumClassX;
// The registry slot of the link selector (-1 until primitive 334).
extern int linkSelectorX;
extern int catchExternalCallErrors;
extern int ExternalMethodInstVarOffset;
extern int UserPrimitiveMethodInstVarOffset;
// The result holder of the non-threaded call in progress, 0 when none (nil
// for a kind that needs no holder).
extern Oop calloutResult;
extern int calloutIsLongComp;

// The platform's call: answers the result object, or 0 with the error
// filled. Arguments: flags (shifted), function, result kind then one kind
// per argument, argument count, how many of the last arguments lie in the
// page's register slots, the argument words, referent type, extra bytes,
// structure size of a kind-17 result, error record.
Oop pdCallC(uint32_t flags, Oop function, const uint8_t *types, uint32_t count, uint32_t registerCount,
            const Oop *argumentWords, Oop referentType, int32_t extraBytes, int32_t structureSize, CallCError *error);

// The class tests of address conversion.
int isCPointerFamily(Oop object);
int isCDatum(Oop object);
int isCComposite(Oop object);
int isStringForC(Oop object);

void initCPrimitives(void);

// For call-outs made elsewhere (the COM primitives): the preallocated result
// holder of a kind (0 when it cannot be made), and the method whose
// primitive is running.
Oop callResultHolder(uint32_t kind, Oop resultClass, Oop referentType, Oop structureSize, int *failure);
Oop callingMethod(void);
// A threaded call made by `start` (which answers the thread's Semaphore, or
// 0 with the error filled): the running process waits on the Semaphore while
// others run, and the primitive answers the result the service stored (or
// fails with the call's error).
typedef Oop (*ThreadedCallStart)(const void *context, CallCError *error);
Oop awaitThreadedCall(ThreadedCallStart start, const void *context, Oop holder, CallCError *error);
}

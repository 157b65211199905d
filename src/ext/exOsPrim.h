// The conventions of the operating-system primitives, which both builds
// follow (the Linux limits and descriptor checks are in plat/unxOsPrim.h).
//
// A path comes from the receiver's first slot, a String copied into a C
// string; a descriptor from its second slot, a SmallInteger. A failed system
// call fails with PrimitiveErrorCodes entry 9 carrying the error number; a
// bad argument with entry 3; a bad receiver or path with entry 4; a failed
// allocation with entry 1. Primitives that may block or change the file
// system answer through commitPrimitiveAndHandleRequests when a request is
// pending, so that it is served before the image goes on.
//
// A path never reaches the system with a zero byte inside it: the system
// would silently act on the shorter name, so such a path is refused.
#pragma once
#include <cstdint>

#include "ext/exPrimUtil.h"
#include "mman/mmObject.h"

// Seconds from 1 January 1901 to 1 January 1970: image times count from 1901.
constexpr int64_t secondsFrom1901To1970 = 2177452800LL;

extern "C" {
// Slot index of a pointer object with at least index + 1 slots, else 0.
Oop osSlotOf(Oop holder, uint32_t index);
// The path in the holder's first slot into buffer (maxBytes + 1 bytes);
// false when there is none or it cannot be copied whole.
bool osPathOf(Oop holder, char *buffer, uint32_t maxBytes);
// A String argument into buffer (maxBytes + 1 bytes); false when it is no
// string or cannot be copied whole.
bool osStringOf(Oop string, char *buffer, uint32_t maxBytes);
// The SmallInteger in the receiver's second slot; false when there is none.
bool osDescriptorOf(Oop receiver, int *fd);
// Fails the running primitive with the OS error as the detail of its entry.
Oop osFailWithError(int error);
// Fails with entry kind carrying a detail of either sign (the engine's own
// codes and the resolver's are negative).
Oop osFailWithDetail(int kind, int32_t detail);
// An Array, or an instance of a class whose access class is Array: its
// indexed slots and their count; null for anything else, and also for an
// empty one that has no body (osIsArrayLike tells them apart).
Oop *osArraySlots(Oop o, uint32_t *count);
// Whether o is such an Array; its indexed slot count.
bool osIsArrayLike(Oop o, uint32_t *count);
// A ByteArray, or an instance of a class whose access class is ByteArray.
bool osIsByteArrayLike(Oop o);
// A non-pointer object.
bool osIsBytes(Oop o);
// A new Array of count slots filled with nil, or 0.
Oop osNewArray(uint32_t count);
// A new String of the C string, or 0.
Oop osString(const char *text);
// Answers the value, serving pending requests first when there are any.
Oop osAnswerCommitting(Oop value);
// An image time (seconds since 1901, modulo 2^32) of a system time.
uint32_t osImageTime(int64_t systemSeconds);
}

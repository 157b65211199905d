// The argument checks and answers of the socket primitives that are the
// same on both systems (the Linux and the Windows build compile this file):
// address, buffer-range and option arguments, the hints and results of the
// address-information lookup, and the buffers of the name-information
// lookup. Only the system's numbers differ, and they are parameters here.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

extern "C" {
// A new instance of a byte class holding a copy of the bytes, or 0.
Oop newBytesOf(Oop cls, const void *bytes, uint32_t length);
// An address argument: a non-pointer object; one whose 16-bit family field
// is the system's IPv6 family must be at least ipv6Bytes long. Answers its
// bytes and size.
bool socketAddressArgument(Oop address, uint16_t ipv6Family, uint32_t ipv6Bytes, const uint8_t **bytes,
                           uint32_t *size);
// The byte range start..start+count-1 (1-based) of a non-pointer object;
// start and count SmallIntegers, count 0 or more.
bool socketBufferRange(Oop buffer, Oop start, Oop count, uint8_t **bytes, uint32_t *n);
// A socket option value: nil (no value), a SmallInteger (a 4-byte int,
// stored in number) or a ByteArray-like object (its bytes).
bool socketOptionValue(Oop value, int32_t *number, const void **bytes, uint32_t *length);
// The hints of the address-information lookup: nil (given false) or an
// Array of exactly 7 slots whose first four (flags, family, socket type,
// protocol) are nil (0) or SmallIntegers.
bool addressInfoHints(Oop hints, int32_t values[4], bool *given);
// One result of the address-information lookup as an Array of 7: the four
// numbers, the address length, the canonical name (a String or nil) and the
// address as an instance of the socket-address class. 0 without memory.
Oop addressInfoResult(const int32_t numbers[4], const char *canonicalName, const void *address,
                      uint32_t addressLength, Oop socketAddressClass);
}

// A buffer of the name-information lookup: nil (nothing wanted) or a
// mutable ByteArray-like object.
enum LookupBufferCheck { lookupBufferNone, lookupBufferGiven, lookupBufferBad, lookupBufferImmutable };
LookupBufferCheck lookupBufferOf(Oop buffer, char **bytes, uint32_t *size);

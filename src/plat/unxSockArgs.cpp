// The socket primitives' shared argument checks and answers (see
// unxSockArgs.h). Invariant: a byte range or address answered lies inside
// its object; answers read object addresses only after their allocations.
#include "plat/unxSockArgs.h"

#include <cstring>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/unxOsPrim.h"

// Turns object arguments of socket calls into C pointers, lengths and integers, and packs lookup
// results back into objects. The checks keep no state between calls and report a refusal through
// their return value. A pointer taken from an object leads into its own bytes, not to a copy, so
// it is good only while that object stays in place. In the other direction addressInfoResult makes
// its address bytes through newBytesOf, and both answer 0 when an allocation fails.
static const char thisFile[] = "src/plat/unxSockArgs";

extern "C" {

Oop newBytesOf(Oop cls, const void *bytes, uint32_t length) {
  ObjectHeader *h = allocZeroedBytes(cls, length, flagsBytes);
  if (!h) return 0;
  if (length) memcpy(bytesOf(h), bytes, length);
  return oopOf(h);
}

bool socketAddressArgument(Oop address, uint16_t ipv6Family, uint32_t ipv6Bytes, const uint8_t **bytes,
                           uint32_t *size) {
  if (!osIsBytes(address)) return false;
  const uint8_t *b = bytesOf(hdr(address));
  uint32_t n = byteSize(hdr(address));
  // An object of 0 or 1 bytes has no family field to read and is accepted with its true size.
  if (n >= 2) {
    uint16_t family;
    memcpy(&family, b, 2);
    if (family == ipv6Family && n < ipv6Bytes) return false;
  }
  *bytes = b;
  *size = n;
  return true;
}

bool socketBufferRange(Oop buffer, Oop start, Oop count, uint8_t **bytes, uint32_t *n) {
  if (!osIsBytes(buffer) || !isSmallInteger(start) || !isSmallInteger(count)) return false;
  int32_t s = smallIntegerValue(start), c = smallIntegerValue(count);
  // The sum is done in 64 bits so that a large start plus count cannot wrap. With 10 bytes, start
  // 11 and count 0 pass as an empty range at the end (11 + 0 - 1 = 10), while start 11 and count 1
  // are refused.
  if (s < 1 || c < 0 || (int64_t)s + c - 1 > (int64_t)byteSize(hdr(buffer))) return false;
  *bytes = bytesOf(hdr(buffer)) + (s - 1);
  *n = (uint32_t)c;
  return true;
}

// For a SmallInteger the answered pointer is number itself, so the caller's variable must outlive
// the use of bytes; in the other cases number is left unset.
bool socketOptionValue(Oop value, int32_t *number, const void **bytes, uint32_t *length) {
  if (value == nilOop()) {
    *bytes = nullptr;
    *length = 0;
  } else if (isSmallInteger(value)) {
    *number = smallIntegerValue(value);
    *bytes = number;
    *length = sizeof *number;
  } else if (osIsByteArrayLike(value)) {
    *bytes = bytesOf(hdr(value));
    *length = byteSize(hdr(value));
  } else {
    return false;
  }
  return true;
}

bool addressInfoHints(Oop hints, int32_t values[4], bool *given) {
  *given = false;
  if (hints == nilOop()) return true;
  uint32_t n;
  Oop *slots = osArraySlots(hints, &n);
  if (!slots || n != 7) return false;
  // A refusal part way leaves the earlier values already written, but given is still false.
  for (int i = 0; i < 4; i++) {
    if (slots[i] == nilOop()) values[i] = 0;
    else if (isSmallInteger(slots[i])) values[i] = smallIntegerValue(slots[i]);
    else return false;
  }
  *given = true;
  return true;
}

Oop addressInfoResult(const int32_t numbers[4], const char *canonicalName, const void *address,
                      uint32_t addressLength, Oop socketAddressClass) {
  Oop element = osNewArray(7);
  if (!element) return 0;
  Oop name = nilOop();
  if (canonicalName && !(name = osString(canonicalName))) return 0;
  Oop bytes = newBytesOf(socketAddressClass, address, addressLength);
  if (!bytes) return 0;
  ObjectHeader *e = hdr(element);
  for (int i = 0; i < 4; i++) slotsOf(e)[i] = smallIntegerOop(numbers[i]);
  slotsOf(e)[4] = smallIntegerOop((int32_t)addressLength);
  storeSlot(e, 5, name, thisFile, __LINE__);
  storeSlot(e, 6, bytes, thisFile, __LINE__);
  return element;
}

}  // extern "C"

LookupBufferCheck lookupBufferOf(Oop buffer, char **bytes, uint32_t *size) {
  *bytes = nullptr;
  *size = 0;
  if (buffer == nilOop()) return lookupBufferNone;
  if (!osIsByteArrayLike(buffer)) return lookupBufferBad;
  // Reached only after the type test, because a SmallInteger has no header to examine.
  if (isImmutableObj(hdr(buffer))) return lookupBufferImmutable;
  *bytes = (char *)bytesOf(hdr(buffer));
  *size = byteSize(hdr(buffer));
  return lookupBufferGiven;
}

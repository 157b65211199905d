// The socket primitives' shared argument checks and answers (see
// exSockArgs.h). Invariant: a byte range or address answered lies inside
// its object; answers read object addresses only after their allocations.
#include "ext/exSockArgs.h"

#include <cstring>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "ext/exOsPrim.h"

// Turns the Smalltalk arguments of socket primitives into C values and builds their answer
// objects. The smaller checks test one object each and report by a bool, a 0 or an enum value; the
// larger ones, from socketOptionArguments on, combine them, fill an out structure and on refusal
// store the primitive's failure value in *failure and return false. The out fields mean something
// only after a true return, and *failure only after a false one. Most pointers handed out lead
// into the image's own objects, so they hold only as long as those objects stay where they are.
static const char reportedPath[] = "src/plat/unxSockArgs";

extern "C" {

// Answers 0 when the allocation fails. With length 0, bytes is not read and may be null.
Oop newBytesOf(Oop cls, const void *bytes, uint32_t length) {
  ObjectHeader *h = allocZeroedBytes(cls, length, flagsBytes);
  if (!h) return 0;
  if (length) memcpy(bytesOf(h), bytes, length);
  return oopOf(h);
}

bool isSocketAddressClass(Oop cls) {
  if (!isInstantiableClass(cls) || !formatIsByteIndexable(classFormat(cls)) || formatNamesSlotsOverBytes(classFormat(cls)))
    return false;
  // These number classes are compared by identity and refused even if their format passes the test
  // above.
  for (int x : {floatClassX, doubleClassX, largePositiveIntegerClassX, largeNegativeIntegerClassX})
    if (cls == sysOop(x)) return false;
  return true;
}

// The class comes wrapped in a one-element Array; any other shape, or an unsuitable class, gives
// 0.
Oop socketAddressClassArgument(Oop holder) {
  uint32_t n;
  Oop *slots = osArraySlots(holder, &n);
  return slots && n == 1 && isSocketAddressClass(slots[0]) ? slots[0] : 0;
}

bool socketAddressArgument(Oop address, uint16_t ipv6Family, uint32_t ipv6Bytes, const uint8_t **bytes,
                           uint32_t *size) {
  if (!osIsBytes(address)) return false;
  const uint8_t *b = bytesOf(hdr(address));
  uint32_t n = byteSize(hdr(address));
  // The family is copied out with memcpy, which needs no alignment. Only the IPv6 family has a
  // minimum size: with ipv6Bytes 28, a 16-byte address of that family is refused, while one of
  // another family passes. An address under 2 bytes has no family to read and passes too.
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
  // start is 1-based. For a 10-byte buffer, start 3 and count 8 give 3 + 8 - 1 = 10, which fits,
  // and the range begins at offset 2. An empty range may start just past the end (start 11, count
  // 0), but start 12 is refused.
  if (s < 1 || c < 0 || (int64_t)s + c - 1 > (int64_t)byteSize(hdr(buffer))) return false;
  *bytes = bytesOf(hdr(buffer)) + (s - 1);
  *n = (uint32_t)c;
  return true;
}

// An integer is passed by address: *bytes then points at the caller's *number, which must outlive
// its use. nil gives null bytes and length 0, and *number is written only for an integer.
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

// Takes nil or a 7-element Array, the shape addressInfoResult builds, but reads only the first
// four elements, nil counting as 0. For nil hints, values is left as it was, so the caller sets
// its defaults beforehand.
bool addressInfoHints(Oop hints, int32_t values[4], bool *given) {
  *given = false;
  if (hints == nilOop()) return true;
  uint32_t n;
  Oop *slots = osArraySlots(hints, &n);
  if (!slots || n != 7) return false;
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
  // SmallIntegers are immediates and are stored directly; the name and address objects go through
  // storeSlot.
  for (int i = 0; i < 4; i++) slotsOf(e)[i] = smallIntegerOop(numbers[i]);
  slotsOf(e)[4] = smallIntegerOop((int32_t)addressLength);
  storeSlot(e, 5, name, reportedPath, __LINE__);
  storeSlot(e, 6, bytes, reportedPath, __LINE__);
  return element;
}

}  // extern "C"

// An immutable buffer is told apart from an unusable one so that the caller can choose when to
// report it. *bytes is non-null only for lookupBufferGiven.
LookupBufferCheck lookupBufferOf(Oop buffer, char **bytes, uint32_t *size) {
  *bytes = nullptr;
  *size = 0;
  if (buffer == nilOop()) return lookupBufferNone;
  if (!osIsByteArrayLike(buffer)) return lookupBufferBad;
  if (isImmutableObj(hdr(buffer))) return lookupBufferImmutable;
  *bytes = (char *)bytesOf(hdr(buffer));
  *size = byteSize(hdr(buffer));
  return lookupBufferGiven;
}

namespace {

constexpr int32_t inappropriate = -6;  // errorCodes: "inappropriate"
// Larger than any system's socket address record (128 bytes), so that
// a path read to its fixed length ends in a zero inside the copy.
constexpr uint32_t paddedAddressBytes = 256;

// Always false, so that a check can store its failure and return in one statement.
bool refuse(Oop value, Oop *failure) {
  *failure = value;
  return false;
}

// Argument index (1-based) refused with entry 3.
bool badArgument(int32_t index, uint32_t numArgs, Oop *failure) {
  return refuse(osFailWithDetail(pfBadArgument, index), failure);
}

}  // namespace

bool socketOptionArguments(Oop level, Oop option, Oop value, uint32_t numArgs, SocketOptionArguments *out,
                           Oop *failure) {
  if (!isSmallInteger(level)) return badArgument(1, numArgs, failure);
  if (!isSmallInteger(option)) return badArgument(2, numArgs, failure);
  out->level = smallIntegerValue(level);
  out->option = smallIntegerValue(option);
  out->number = 0;
  out->bytes = nullptr;
  out->length = 0;
  // A value of 0 means that the caller has no value argument, unlike nil, which is a value and is
  // checked. For an integer, out->bytes points at out->number, so a copy of *out would still refer
  // to the original structure.
  if (value && !socketOptionValue(value, &out->number, &out->bytes, &out->length))
    return badArgument(3, numArgs, failure);
  return true;
}

// The caller checks the address first and passes the outcome in addressChecked; the address is not
// touched until that is known to be true. A bad start or count is reported as argument 2, together
// with the buffer.
bool datagramArguments(Oop address, bool addressChecked, Oop buffer, Oop start, Oop count, Oop flags,
                       DatagramArguments *out, Oop *failure) {
  constexpr uint32_t numArgs = 5;
  if (!addressChecked) return badArgument(1, numArgs, failure);
  if (!socketBufferRange(buffer, start, count, &out->bytes, &out->count)) return badArgument(2, numArgs, failure);
  if (!isSmallInteger(flags)) return badArgument(5, numArgs, failure);
  out->address = bytesOf(hdr(address));
  out->addressSize = byteSize(hdr(address));
  out->flags = smallIntegerValue(flags);
  return true;
}

bool receiveFromArguments(Oop address, Oop buffer, Oop start, Oop count, Oop flags, uint16_t ipv6Family,
                          uint32_t ipv6Bytes, DatagramArguments *out, Oop *failure) {
  const uint8_t *unused;
  uint32_t size;
  bool addressChecked = socketAddressArgument(address, ipv6Family, ipv6Bytes, &unused, &size);
  if (!datagramArguments(address, addressChecked, buffer, start, count, flags, out, failure)) return false;
  // Receiving writes to both objects, so neither may be immutable. The test comes last because hdr
  // needs the heap objects that the checks before it have established.
  if (isImmutableObj(hdr(address)) || isImmutableObj(hdr(buffer))) return refuse(fail(pfImmutable), failure);
  return true;
}

bool addressInfoArguments(Oop host, char *hostText, uint32_t maxHost, Oop service, char *serviceText,
                          uint32_t maxService, Oop hints, bool classRegistered, AddressInfoArguments *out,
                          Oop *failure) {
  constexpr uint32_t numArgs = 3;
  // addressInfoHints writes nothing for nil hints, so the zeros set here are what remains.
  for (int32_t &value : out->hints) value = 0;
  out->hasHost = host != nilOop();
  out->hasService = service != nilOop();
  if (out->hasHost && !osStringOf(host, hostText, maxHost)) return badArgument(1, numArgs, failure);
  if (out->hasService && !osStringOf(service, serviceText, maxService)) return badArgument(2, numArgs, failure);
  if (!addressInfoHints(hints, out->hints, &out->hasHints)) return badArgument(3, numArgs, failure);
  // Tested after the arguments, so a bad argument is reported even when no class is registered.
  if (!classRegistered) return refuse(osFailWithDetail(pfWrongClass, inappropriate), failure);
  return true;
}

bool nameInfoArguments(Oop receiver, bool classRegistered, int classX, Oop hostBuffer, Oop serviceBuffer, Oop flags,
                       NameInfoArguments *out, Oop *failure) {
  constexpr uint32_t numArgs = 3;
  if (!classRegistered || !osIsBytes(receiver) || !isKindOf(receiver, sysOop(classX)))
    return refuse(fail(pfBadReceiver), failure);
  LookupBufferCheck h = lookupBufferOf(hostBuffer, &out->host, &out->hostSize);
  if (h == lookupBufferBad) return badArgument(1, numArgs, failure);
  LookupBufferCheck s = lookupBufferOf(serviceBuffer, &out->service, &out->serviceSize);
  if (s == lookupBufferBad) return badArgument(2, numArgs, failure);
  if (flags != nilOop() && !isSmallInteger(flags)) return badArgument(3, numArgs, failure);
  // Immutability is reported only once all arguments have the right kind: an immutable host buffer
  // with flags that are no SmallInteger fails as argument 3.
  if (h == lookupBufferImmutable || s == lookupBufferImmutable) return refuse(fail(pfImmutable), failure);
  out->flags = flags == nilOop() ? 0 : smallIntegerValue(flags);
  out->addressSize = byteSize(hdr(receiver));
  // The copy has at least one zero after the address: 110 bytes go into 256, and 256 bytes into
  // 257. addressSize keeps the object's own size, without the padding.
  out->address.assign(out->addressSize < paddedAddressBytes ? paddedAddressBytes : out->addressSize + 1, 0);
  memcpy(out->address.data(), bytesOf(hdr(receiver)), out->addressSize);
  return true;
}

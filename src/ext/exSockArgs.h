// The argument checks and answers of the socket primitives that are the
// same on both systems (the Linux and the Windows build compile this file):
// address, buffer-range and option arguments, the hints and results of the
// address-information lookup, and the buffers of the name-information
// lookup. Only the system's numbers differ, and they are parameters here.
#pragma once
#include <cstdint>
#include <vector>

#include "ext/exOsPrim.h"
#include "ext/exPrimUtil.h"
#include "mman/mmObject.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"

extern "C" {
// A new instance of a byte class holding a copy of the bytes, or 0.
Oop newBytesOf(Oop cls, const void *bytes, uint32_t length);
// Whether cls can be the socket-address class, of which the engine makes
// addresses of any length: a class whose instances are indexed bytes (so not
// below SmallInteger or Character), and none of the number classes, whose
// instances have sizes and forms of their own. Anything else (a number, a
// pointer class) would become the class of a byte body that nothing could
// use safely.
bool isSocketAddressClass(Oop cls);
// The argument of 698: an Array (or Array-like) of exactly one slot holding
// such a class. Answers the class, or 0.
Oop socketAddressClassArgument(Oop holder);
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

// The argument checks of the primitives both builds offer, after each
// build has checked the receiver its own way. Each answers true when the
// arguments pass; otherwise it fails the running primitive with the entry
// both builds give (bad argument with the argument's index as detail,
// immutable, wrong class) and leaves the value to answer in *failure.

// 630 and 631: level and option SmallIntegers; for 630 (value given, not
// 0) the value as socketOptionValue takes it.
struct SocketOptionArguments {
  int32_t level, option;
  int32_t number;  // a SmallInteger value; bytes points here then
  const void *bytes;
  uint32_t length;
};
bool socketOptionArguments(Oop level, Oop option, Oop value, uint32_t numArgs, SocketOptionArguments *out,
                           Oop *failure);

// 675 and 676 (five arguments): the address, then the buffer range and the
// flags. addressChecked tells whether the build's own address check passed.
struct DatagramArguments {
  uint8_t *address;
  uint32_t addressSize;
  uint8_t *bytes;
  uint32_t count;
  int32_t flags;
};
bool datagramArguments(Oop address, bool addressChecked, Oop buffer, Oop start, Oop count, Oop flags,
                       DatagramArguments *out, Oop *failure);
// 675: the address as socketAddressArgument takes it with the system's
// IPv6 numbers; the address and buffer, which the system writes, mutable.
bool receiveFromArguments(Oop address, Oop buffer, Oop start, Oop count, Oop flags, uint16_t ipv6Family,
                          uint32_t ipv6Bytes, DatagramArguments *out, Oop *failure);

// 1644 (three arguments): host and service nil or Strings that fit the
// buffers (maximum bytes, and one for the terminator), hints as
// addressInfoHints takes them, then the socket-address class registered.
struct AddressInfoArguments {
  bool hasHost, hasService, hasHints;
  int32_t hints[4];  // flags, family, socket type, protocol
};
bool addressInfoArguments(Oop host, char *hostText, uint32_t maxHost, Oop service, char *serviceText,
                          uint32_t maxService, Oop hints, bool classRegistered, AddressInfoArguments *out,
                          Oop *failure);

// The hints as the system's addrinfo record (both systems name its fields
// alike); zero when none were given.
template <class AddrInfo>
AddrInfo addressInfoHintRecord(const AddressInfoArguments &a) {
  AddrInfo record = {};
  record.ai_flags = a.hints[0];
  record.ai_family = a.hints[1];
  record.ai_socktype = a.hints[2];
  record.ai_protocol = a.hints[3];
  return record;
}

// The answer of 1644: an Array of one addressInfoResult per record of the
// system's list (addresses as instances of the class in registry slot
// classX), or 0 when memory runs out.
template <class AddrInfo>
Oop addressInfoAnswer(const AddrInfo *results, int classX, const char *sourcePath) {
  uint32_t count = 0;
  for (const AddrInfo *i = results; i; i = i->ai_next) count++;
  Oop answer = osNewArray(count);
  uint32_t k = 0;
  for (const AddrInfo *i = results; answer && i; i = i->ai_next, k++) {
    int32_t numbers[4] = {i->ai_flags, i->ai_family, i->ai_socktype, i->ai_protocol};
    Oop element =
        addressInfoResult(numbers, i->ai_canonname, i->ai_addr, (uint32_t)i->ai_addrlen, sysOop(classX));
    if (!element) answer = 0;
    else storeSlot(hdr(answer), k, element, sourcePath, __LINE__);
  }
  return answer;
}

// 1644 whole on the system's resolver: the arguments checked against the
// system's limits, the lookup run, the answer built and the system's list
// freed (its freeaddrinfo, found where this is used). lookup(host, service,
// hints, &results, &failure) runs the system's getaddrinfo with nulls for
// what was not given; on an error it sets the primitive's failure and
// answers false.
struct AddressInfoSystem {
  uint32_t maxHost, maxService;  // the longest names the lookup takes
  bool classRegistered;          // the socket-address class is in its registry slot
  int classX;                    // that slot
};
template <class AddrInfo, class Lookup>
Oop addressInfoPrimitive(Oop host, Oop service, Oop hints, const AddressInfoSystem &system, Lookup lookup,
                         const char *sourcePath) {
  std::vector<char> hostText(system.maxHost + 1), serviceText(system.maxService + 1);
  AddressInfoArguments a;
  Oop failure;
  if (!addressInfoArguments(host, hostText.data(), system.maxHost, service, serviceText.data(), system.maxService,
                            hints, system.classRegistered, &a, &failure))
    return failure;
  AddrInfo hintRecord = addressInfoHintRecord<AddrInfo>(a);
  AddrInfo *results = nullptr;
  if (!lookup(a.hasHost ? hostText.data() : nullptr, a.hasService ? serviceText.data() : nullptr,
              a.hasHints ? &hintRecord : nullptr, &results, &failure))
    return failure;
  Oop answer = addressInfoAnswer(results, system.classX, sourcePath);
  freeaddrinfo(results);
  return answer ? answer : fail(pfNoMemory);
}

// 1645 (three arguments): the receiver an instance of the registered
// socket-address class (slot classX), the two buffers as lookupBufferOf
// takes them, flags nil (0) or a SmallInteger; the buffers mutable.
struct NameInfoArguments {
  // The receiver's bytes followed by zeros up to at least the size of the
  // system's largest address: the resolver reads a local address's path up
  // to its fixed length, whatever the length it is given.
  std::vector<uint8_t> address;
  uint32_t addressSize;  // the receiver's byte size
  char *host, *service;
  uint32_t hostSize, serviceSize;
  int32_t flags;
};
bool nameInfoArguments(Oop receiver, bool classRegistered, int classX, Oop hostBuffer, Oop serviceBuffer, Oop flags,
                       NameInfoArguments *out, Oop *failure);

// The socket primitives of the Linux build: creating, binding, connecting,
// listening, accepting, datagrams, options, and the resolver's lookups.
//
// The engine keeps no table of families, levels or option names: the image
// passes the system's numbers, and socket addresses travel as the system's
// raw bytes in byte objects (SocketAddress, the class registered by 698).
// Socket descriptors are ordinary image descriptors: non-blocking,
// close-on-exec, raising SIGIO, counted in the budget, read and written by
// the descriptor primitives and waited for through IOSemaphoreArray.
//
// Invariants:
// - a byte range handed to the system lies inside its object, and an
//   address handed to it is at least as long as its family requires;
// - an object the system writes into (receive buffer, sender address,
//   name-information buffers) is mutable; an immutable one is refused with
//   entry 23, as the descriptor read primitives refuse it;
// - no descriptor made by a primitive outlives its failure: a socket that
//   cannot be readied or answered is closed again.
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"
#include "plat/unxIdle.h"
#include "plat/unxIpc.h"
#include "plat/unxOsPrim.h"
#include "ext/exSockArgs.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/plat/unxSock";

int sa_classX = -1;

namespace {

constexpr uint32_t maxHostNameBytes = 255;
constexpr uint32_t maxLookupNameBytes = 8191;
constexpr uint32_t optionSpace = 256;
constexpr uint32_t ownHostNameSpace = 256;
constexpr int eaiSystem = -11;  // the resolver's "see errno"
constexpr int inappropriate = -6;

// ---- Answers.

// A SocketAddress holding a copy of the bytes, or 0.
Oop socketAddress(const void *bytes, uint32_t length) { return newBytesOf(sysOop(sa_classX), bytes, length); }

Oop byteArrayOf(const void *bytes, uint32_t length) { return newBytesOf(sysOop(byteArrayClassX), bytes, length); }

Oop orNoMemory(Oop answer) { return answer ? answer : fail(pfNoMemory); }

// ---- Arguments.

// The bytes of an address argument: a non-pointer object, and an IPv6 one
// at least as long as the system's IPv6 record.
bool addressOf(Oop address, const sockaddr **bytes, socklen_t *length) {
  const uint8_t *b;
  uint32_t size;
  if (!socketAddressArgument(address, ipv6Family, ipv6AddressBytes, &b, &size)) return false;
  *bytes = (const sockaddr *)b;
  *length = size;
  return true;
}

bool socketClassRegistered() { return sa_classX != -1; }

// Readies both descriptors of a new pair; when either fails, both are
// closed (each counted out only if it was counted in) and the error answered.
int readyPair(const int fds[2]) {
  if (prepareUfd(fds[0])) {
    if (prepareUfd(fds[1])) return 0;
    int error = errno;
    closeUfd(fds[1]);
    closeUfd(fds[0]);
    return error;
  }
  int error = errno;
  closeUfd(fds[0]);
  close(fds[1]);
  return error;
}

// ---- Creation.

// Checks shared by 686 and 657; false with the failure to answer when one
// does not pass (a failing primitive of three arguments answers 0, so the
// failure value itself cannot tell).
bool creationAllowed(Oop domain, Oop type, Oop protocol, int newDescriptors, Oop *failure) {
  if (!isSmallInteger(domain)) *failure = osFailWithDetail(pfBadArgument, 1);
  else if (!isSmallInteger(type)) *failure = osFailWithDetail(pfBadArgument, 2);
  else if (!isSmallInteger(protocol)) *failure = osFailWithDetail(pfBadArgument, 3);
  else if (!socketClassRegistered()) *failure = osFailWithDetail(pfWrongClass, inappropriate);
  else if (used_ufds + newDescriptors > max_ufds) *failure = osFailWithError(EMFILE);
  else return true;
  return false;
}

Oop primSocketOpen(Oop, Oop domain, Oop type, Oop protocol) {
  Oop failure;
  if (!creationAllowed(domain, type, protocol, 1, &failure)) return failure;
  int fd = socket(smallIntegerValue(domain), smallIntegerValue(type), smallIntegerValue(protocol));
  if (fd < 0) return osFailWithError(errno);
  if (!prepareUfd(fd)) {
    int error = errno;
    closeUfd(fd);
    return osFailWithError(error);
  }
  return smallIntegerOop(fd);
}

Oop primSocketPair(Oop, Oop domain, Oop type, Oop protocol) {
  Oop failure;
  if (!creationAllowed(domain, type, protocol, 2, &failure)) return failure;
  Oop answer = osNewArray(2);
  if (!answer) return fail(pfNoMemory);
  int fds[2];
  if (socketpair(smallIntegerValue(domain), smallIntegerValue(type), smallIntegerValue(protocol), fds) != 0)
    return osFailWithError(errno);
  if (int error = readyPair(fds)) return osFailWithError(error);
  slotsOf(hdr(answer))[0] = smallIntegerOop(fds[0]);
  slotsOf(hdr(answer))[1] = smallIntegerOop(fds[1]);
  return answer;
}

// Primitive 698: registers the socket-address class. The engine makes its
// answers' addresses as byte instances of it, so it must be a class that
// takes byte bodies of any size.
Oop primRegisterSocketAddressClass(Oop receiver, Oop holder) {
  Oop cls = socketAddressClassArgument(holder);
  if (!cls) return fail(pfBadArgument);
  if (sa_classX == -1) {
    int slot = allocSysOopSlot();
    if (slot < 0) return fail(pfNoMemory);
    sa_classX = slot;
  }
  registerSysOop(cls, sa_classX);
  return receiver;
}

// ---- Binding, connecting, listening, shutting down.

// The descriptor of a socket receiver; false when it is no SmallInteger or
// one of the engine's own.
bool socketOf(Oop receiver, int *fd) { return osImageDescriptorOf(receiver, fd); }

using AddressCall = int (*)(int, const sockaddr *, socklen_t);

Oop addressPrimitive(Oop receiver, Oop address, AddressCall call) {
  int fd;
  if (!socketOf(receiver, &fd)) return fail(pfBadArgument);
  const sockaddr *bytes;
  socklen_t length;
  if (!addressOf(address, &bytes, &length)) return osFailWithDetail(pfBadArgument, 1);
  pdBeginCritical();
  int r = call(fd, bytes, length);
  int error = errno;
  pdEndCritical();
  if (r != 0) return osFailWithError(error);
  return receiver;
}

Oop primSocketBind(Oop receiver, Oop address) { return addressPrimitive(receiver, address, bind); }
Oop primSocketConnect(Oop receiver, Oop address) { return addressPrimitive(receiver, address, connect); }

Oop primSocketListen(Oop receiver, Oop backlog) {
  int fd;
  if (!socketOf(receiver, &fd)) return fail(pfBadArgument);
  if (!isSmallInteger(backlog)) return osFailWithDetail(pfBadArgument, 1);
  pdBeginCritical();
  int r = listen(fd, smallIntegerValue(backlog));
  int error = errno;
  pdEndCritical();
  if (r != 0) return osFailWithError(error);
  return receiver;
}

Oop primSocketShutdown(Oop receiver, Oop how) {
  int fd;
  if (!socketOf(receiver, &fd)) return fail(pfBadArgument);
  if (!isSmallInteger(how)) return osFailWithDetail(pfBadArgument, 1);
  pdBeginCritical();
  int r = shutdown(fd, smallIntegerValue(how));
  int error = errno;
  pdEndCritical();
  if (r != 0) return osFailWithError(error);
  return receiver;
}

// Primitive 671. The answer is allocated before the connection is taken, and
// a connection whose address cannot be answered is closed again: a taken
// connection never leaks.
Oop primSocketAccept(Oop receiver) {
  int fd;
  if (!socketOf(receiver, &fd)) return fail(pfBadArgument);
  if (!socketClassRegistered()) return osFailWithDetail(pfWrongClass, inappropriate);
  Oop answer = osNewArray(2);
  if (!answer) return fail(pfNoMemory);
  sockaddr_storage peer = {};
  socklen_t length = socketAddressSpace;
  pdBeginCritical();
  int taken = accept(fd, (sockaddr *)&peer, &length);
  int error = errno;
  pdEndCritical();
  if (taken < 0) return osFailWithError(error);
  if (!prepareUfd(taken)) {
    error = errno;
    closeUfd(taken);
    return osFailWithError(error);
  }
  Oop address = socketAddress(&peer, length < socketAddressSpace ? length : socketAddressSpace);
  if (!address) {
    closeUfd(taken);
    return fail(pfNoMemory);
  }
  ObjectHeader *a = hdr(answer);
  slotsOf(a)[0] = smallIntegerOop(taken);
  storeSlot(a, 1, address, reportedPath, __LINE__);
  return answer;
}

using NameCall = int (*)(int, sockaddr *, socklen_t *);

Oop namePrimitive(Oop receiver, NameCall call, int descriptorFailure) {
  int fd;
  if (!socketOf(receiver, &fd)) return fail(descriptorFailure);
  if (!socketClassRegistered()) return osFailWithDetail(pfWrongClass, inappropriate);
  sockaddr_storage address = {};
  socklen_t length = socketAddressSpace;
  pdBeginCritical();
  int r = call(fd, (sockaddr *)&address, &length);
  int error = errno;
  pdEndCritical();
  if (r != 0) return osFailWithError(error);
  return orNoMemory(socketAddress(&address, length < socketAddressSpace ? length : socketAddressSpace));
}

Oop primSocketOwnAddress(Oop receiver) { return namePrimitive(receiver, getsockname, pfBadArgument); }
Oop primSocketPeerAddress(Oop receiver) { return namePrimitive(receiver, getpeername, pfBadReceiver); }

Oop primSocketAtMark(Oop receiver) {
  int fd;
  if (!socketOf(receiver, &fd)) return fail(pfBadReceiver);
  int r = sockatmark(fd);
  if (r < 0) return osFailWithError(errno);
  return r ? trueOop() : falseOop();
}

// ---- Options.

Oop primSocketSetOption(Oop receiver, Oop level, Oop option, Oop value) {
  int fd;
  if (!socketOf(receiver, &fd)) return fail(pfBadArgument);
  SocketOptionArguments a;
  Oop failure;
  if (!socketOptionArguments(level, option, value, 3, &a, &failure)) return failure;
  if (setsockopt(fd, a.level, a.option, a.bytes, a.length) != 0) return osFailWithError(errno);
  return receiver;
}

Oop primSocketGetOption(Oop receiver, Oop level, Oop option) {
  int fd;
  if (!socketOf(receiver, &fd)) return fail(pfBadArgument);
  SocketOptionArguments a;
  Oop failure;
  if (!socketOptionArguments(level, option, 0, 2, &a, &failure)) return failure;
  uint8_t value[optionSpace] = {};
  socklen_t length = sizeof value;
  if (getsockopt(fd, a.level, a.option, value, &length) != 0) return osFailWithError(errno);
  return orNoMemory(byteArrayOf(value, length < optionSpace ? length : optionSpace));
}

// ---- Datagrams.

Oop primSocketSendTo(Oop receiver, Oop address, Oop buffer, Oop start, Oop count, Oop flags) {
  int fd;
  if (!socketOf(receiver, &fd)) return fail(pfBadArgument);
  const sockaddr *to = nullptr;
  socklen_t toLength = 0;
  DatagramArguments a;
  Oop failure;
  if (!datagramArguments(address, addressOf(address, &to, &toLength), buffer, start, count, flags, &a, &failure))
    return failure;
  pdBeginCritical();
  ssize_t sent = sendto(fd, a.bytes, a.count, a.flags, to, toLength);
  int error = errno;
  pdEndCritical();
  if (sent < 0) return osFailWithError(error);
  return smallIntegerOop((int32_t)sent);
}

// Primitive 675: the sender's address fills the address object from its
// start; the bytes after it are zeroed.
Oop primSocketReceiveFrom(Oop receiver, Oop address, Oop buffer, Oop start, Oop count, Oop flags) {
  int fd;
  if (!socketOf(receiver, &fd)) return fail(pfBadArgument);
  DatagramArguments a;
  Oop failure;
  if (!receiveFromArguments(address, buffer, start, count, flags, ipv6Family, ipv6AddressBytes, &a, &failure))
    return failure;
  socklen_t space = a.addressSize, length = space;
  pdBeginCritical();
  ssize_t got = recvfrom(fd, a.bytes, a.count, a.flags, (sockaddr *)a.address, &length);
  int error = errno;
  pdEndCritical();
  if (got < 0) return osFailWithError(error);
  if (length < space) memset(a.address + length, 0, space - length);
  return smallIntegerOop((int32_t)got);
}

// ---- The resolver's lookups by name and by number.

// Runs a reentrant lookup with a buffer that grows while the system answers
// ERANGE. The call answers the system's error (0 on success) and sets found.
template <typename Call>
int lookupGrowing(std::vector<char> &buffer, Call call) {
  buffer.resize(1024);
  for (;;) {
    int r = call(buffer.data(), buffer.size());
    if (r != ERANGE || buffer.size() >= (1u << 20)) return r;
    buffer.resize(buffer.size() * 2);
  }
}

bool nameOf(Oop name, char *buffer, uint32_t max) { return osStringOf(name, buffer, max); }

Oop primHostByName(Oop, Oop name) {
  char text[maxHostNameBytes + 1];
  if (!nameOf(name, text, maxHostNameBytes)) return osFailWithDetail(pfBadArgument, 1);
  hostent entry, *found = nullptr;
  std::vector<char> buffer;
  int herr = 0;
  pdBeginCritical();
  lookupGrowing(buffer, [&](char *b, size_t n) { return gethostbyname_r(text, &entry, b, n, &found, &herr); });
  pdEndCritical();
  if (!found || !found->h_addr_list[0]) return fail(pfUnknownName);
  return orNoMemory(byteArrayOf(found->h_addr_list[0], (uint32_t)found->h_length));
}

Oop primNetworkByName(Oop, Oop name) {
  char text[maxLookupNameBytes + 1];
  if (!nameOf(name, text, maxLookupNameBytes)) return osFailWithDetail(pfBadArgument, 1);
  netent entry, *found = nullptr;
  std::vector<char> buffer;
  int herr = 0;
  pdBeginCritical();
  lookupGrowing(buffer, [&](char *b, size_t n) { return getnetbyname_r(text, &entry, b, n, &found, &herr); });
  pdEndCritical();
  if (!found) return fail(pfUnknownName);
  uint32_t number = found->n_net;
  return orNoMemory(byteArrayOf(&number, 4));
}

Oop primProtocolByName(Oop, Oop name) {
  char text[maxLookupNameBytes + 1];
  if (!nameOf(name, text, maxLookupNameBytes)) return osFailWithDetail(pfBadArgument, 1);
  protoent entry, *found = nullptr;
  std::vector<char> buffer;
  pdBeginCritical();
  lookupGrowing(buffer, [&](char *b, size_t n) { return getprotobyname_r(text, &entry, b, n, &found); });
  pdEndCritical();
  if (!found) return fail(pfUnknownName);
  return smallIntegerOop(found->p_proto);
}

Oop primServiceByName(Oop, Oop name) {
  char text[maxLookupNameBytes + 1];
  if (!nameOf(name, text, maxLookupNameBytes)) return osFailWithDetail(pfBadArgument, 1);
  servent entry, *found = nullptr;
  std::vector<char> buffer;
  pdBeginCritical();
  lookupGrowing(buffer, [&](char *b, size_t n) { return getservbyname_r(text, nullptr, &entry, b, n, &found); });
  pdEndCritical();
  if (!found) return fail(pfUnknownName);
  uint16_t port = (uint16_t)found->s_port;  // already in network order
  return orNoMemory(byteArrayOf(&port, 2));
}

Oop nameOrFail(const char *name) { return name ? orNoMemory(osString(name)) : fail(pfUnknownName); }

Oop primHostByAddress(Oop, Oop address) {
  if (!osIsByteArrayLike(address)) return osFailWithDetail(pfBadArgument, 1);
  // A copy: the lookup is given stable bytes.
  uint32_t size = byteSize(hdr(address));
  std::vector<uint8_t> bytes(bytesOf(hdr(address)), bytesOf(hdr(address)) + size);
  hostent entry, *found = nullptr;
  std::vector<char> buffer;
  int herr = 0;
  pdBeginCritical();
  lookupGrowing(buffer, [&](char *b, size_t n) {
    return gethostbyaddr_r(bytes.data(), size, AF_INET, &entry, b, n, &found, &herr);
  });
  pdEndCritical();
  return nameOrFail(found ? found->h_name : nullptr);
}

Oop primNetworkByAddress(Oop, Oop address) {
  if (!osIsByteArrayLike(address) || byteSize(hdr(address)) < 4) return osFailWithDetail(pfBadArgument, 1);
  uint32_t number;
  memcpy(&number, bytesOf(hdr(address)), 4);
  netent entry, *found = nullptr;
  std::vector<char> buffer;
  int herr = 0;
  pdBeginCritical();
  lookupGrowing(buffer,
                [&](char *b, size_t n) { return getnetbyaddr_r(number, AF_INET, &entry, b, n, &found, &herr); });
  pdEndCritical();
  return nameOrFail(found ? found->n_name : nullptr);
}

Oop primProtocolByNumber(Oop, Oop number) {
  if (!isSmallInteger(number)) return osFailWithDetail(pfBadArgument, 1);
  protoent entry, *found = nullptr;
  std::vector<char> buffer;
  pdBeginCritical();
  lookupGrowing(buffer,
                [&](char *b, size_t n) { return getprotobynumber_r(smallIntegerValue(number), &entry, b, n, &found); });
  pdEndCritical();
  return nameOrFail(found ? found->p_name : nullptr);
}

Oop primServiceByPort(Oop, Oop port) {
  if (!osIsByteArrayLike(port) || byteSize(hdr(port)) < 2) return osFailWithDetail(pfBadArgument, 1);
  uint16_t networkOrder;
  memcpy(&networkOrder, bytesOf(hdr(port)), 2);
  servent entry, *found = nullptr;
  std::vector<char> buffer;
  pdBeginCritical();
  lookupGrowing(buffer,
                [&](char *b, size_t n) { return getservbyport_r(networkOrder, nullptr, &entry, b, n, &found); });
  pdEndCritical();
  return nameOrFail(found ? found->s_name : nullptr);
}

Oop primOwnHostName(Oop) {
  char name[ownHostNameSpace + 1] = {};
  if (gethostname(name, ownHostNameSpace) != 0) return osFailWithError(errno);
  return orNoMemory(osString(name));
}

// ---- Address information and name information.

Oop primAddressInfo(Oop, Oop host, Oop service, Oop hints) {
  auto lookup = [](const char *hostText, const char *serviceText, const addrinfo *hintRecord, addrinfo **results,
                   Oop *failure) {
    pdBeginCritical();
    int r = getaddrinfo(hostText, serviceText, hintRecord, results);
    int error = errno;
    pdEndCritical();
    if (r == 0) return true;
    *failure = r == eaiSystem ? osFailWithError(error) : osFailWithDetail(22, r);
    return false;
  };
  return addressInfoPrimitive<addrinfo>(host, service, hints,
                                        {maxHostNameBytes, maxLookupNameBytes, socketClassRegistered(), sa_classX},
                                        lookup, reportedPath);
}

Oop primNameInfo(Oop receiver, Oop hostBuffer, Oop serviceBuffer, Oop flags) {
  NameInfoArguments a;
  Oop failure;
  if (!nameInfoArguments(receiver, socketClassRegistered(), sa_classX, hostBuffer, serviceBuffer, flags, &a, &failure))
    return failure;
  pdBeginCritical();
  int r = getnameinfo((const sockaddr *)a.address.data(), a.addressSize, a.host, a.hostSize, a.service,
                      a.serviceSize, a.flags);
  int error = errno;
  pdEndCritical();
  if (r == eaiSystem) return osFailWithError(error);
  if (r != 0) return osFailWithDetail(22, r);
  return receiver;
}

}  // namespace

extern "C" {

// The loopback address of the family, port 0.
static socklen_t loopbackAddress(int family, sockaddr_storage *address) {
  *address = {};
  if (family == AF_INET6) {
    sockaddr_in6 *a = (sockaddr_in6 *)address;
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    return sizeof *a;
  }
  sockaddr_in *a = (sockaddr_in *)address;
  a->sin_family = (sa_family_t)family;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof *a;
}

static bool sameAddress(const sockaddr_storage &a, socklen_t aLength, const sockaddr_storage &b, socklen_t bLength) {
  return aLength == bLength && memcmp(&a, &b, aLength) == 0;
}

// Accepts the connection of the connecting socket once it is writable:
// EAGAIN and EINTR are tried again, 200 times in a row, and another 200
// while the connecting socket has a peer. A connection from anywhere else is
// closed and passed over. Answers the accepted descriptor, or -1.
static int acceptConnection(int listener, int connecting) {
  constexpr int triesPerRound = 200;
  int ready = 0;
  while (!(ready & 6)) {
    int polled = waitForIOWithTimeout(connecting, 2, &ready, 1);
    if (polled < 0) {
      errno = -polled;
      return -1;
    }
  }
  sockaddr_storage own;
  socklen_t ownLength = sizeof own;
  if (getsockname(connecting, (sockaddr *)&own, &ownLength) != 0) return -1;
  for (;;) {
    for (int tries = 0; tries < triesPerRound; tries++) {
      sockaddr_storage peer;
      socklen_t peerLength = sizeof peer;
      int taken = accept(listener, (sockaddr *)&peer, &peerLength);
      if (taken >= 0) {
        if (sameAddress(peer, peerLength, own, ownLength)) return taken;
        close(taken);
        continue;
      }
      if (errno != EAGAIN && errno != EINTR) return -1;
      waitForIOWithTimeout(listener, 1, nullptr, 1);
    }
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    if (getpeername(connecting, (sockaddr *)&peer, &length) != 0) return -1;
  }
}

// The pair's listener takes connections on the loopback only, and only the
// pair's own connecting socket is accepted: no other program can slip into
// the pair in the moment the listener is open.
int phonypair(int family, int type, int protocol, int descriptorsOut[2]) {
  int listener = -1, connecting = -1, accepted = -1;
  bool readied = false;  // accepted is counted in the budget
  pdBeginCritical();
  sockaddr_storage address;
  socklen_t length = loopbackAddress(family, &address);
  bool ok = (listener = socket(family, type, protocol)) >= 0 && prepareUfd(listener) &&
            (connecting = socket(family, type, protocol)) >= 0 && prepareUfd(connecting) &&
            bind(listener, (sockaddr *)&address, length) == 0 &&
            getsockname(listener, (sockaddr *)&address, &length) == 0 && listen(listener, 1) == 0;
  if (ok && connect(connecting, (sockaddr *)&address, length) != 0 && errno != EINPROGRESS) ok = false;
  if (ok) ok = (accepted = acceptConnection(listener, connecting)) >= 0;
  if (ok) {
    sockaddr_storage peer;
    socklen_t peerLength = sizeof peer;
    ok = getpeername(accepted, (sockaddr *)&peer, &peerLength) == 0;
    ok = ok && (readied = true, prepareUfd(accepted));
  }
  int error = errno;
  if (listener >= 0) closeUfd(listener);
  if (!ok) {
    if (connecting >= 0) closeUfd(connecting);
    if (accepted >= 0) readied ? closeUfd(accepted) : close(accepted);
  }
  pdEndCritical();
  if (!ok) {
    errno = error;
    return -1;
  }
  descriptorsOut[0] = accepted;
  descriptorsOut[1] = connecting;
  return 0;
}

void forgetSocketAddressClass(void) { sa_classX = -1; }

void initSockPrims(void) {
  addCPrimitive(698, primRegisterSocketAddressClass, 1);
  addCPrimitive(686, primSocketOpen, 3);
  addCPrimitive(657, primSocketPair, 3);
  addCPrimitive(672, primSocketBind, 1);
  addCPrimitive(674, primSocketConnect, 1);
  addCPrimitive(673, primSocketListen, 1);
  addCPrimitive(677, primSocketShutdown, 1);
  addCPrimitive(671, primSocketAccept, 0);
  addCPrimitive(632, primSocketOwnAddress, 0);
  addCPrimitive(633, primSocketPeerAddress, 0);
  addCPrimitive(634, primSocketAtMark, 0);
  addCPrimitive(630, primSocketSetOption, 3);
  addCPrimitive(631, primSocketGetOption, 2);
  addCPrimitive(676, primSocketSendTo, 5);
  addCPrimitive(675, primSocketReceiveFrom, 5);
  addCPrimitive(640, primHostByName, 1);
  addCPrimitive(641, primNetworkByName, 1);
  addCPrimitive(642, primProtocolByName, 1);
  addCPrimitive(643, primServiceByName, 1);
  addCPrimitive(645, primHostByAddress, 1);
  addCPrimitive(646, primNetworkByAddress, 1);
  addCPrimitive(647, primProtocolByNumber, 1);
  addCPrimitive(648, primServiceByPort, 1);
  addCPrimitive(649, primOwnHostName, 0);
  addCPrimitive(1644, primAddressInfo, 3);
  addCPrimitive(1645, primNameInfo, 3);
}

}  // extern "C"

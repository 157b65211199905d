// The socket and resolver primitives on real sockets over the loopback:
// TCP and UDP, non-blocking reads woken through the idle wait, options,
// refusals, and lookups that the local files answer (no query leaves the
// machine: only "localhost", numeric addresses and the services, protocols
// and networks files are asked).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "ipcFixture.h"
#include "otherThread.h"

namespace {

// Takes host and port in host byte order and stores them in network order. The structure starts
// zeroed, padding included, so tests can compare all 16 bytes with an address that the system
// returned.
Bytes ipv4Address(uint32_t host, uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host);
  Bytes b(sizeof a);
  memcpy(b.data(), &a, sizeof a);
  return b;
}

// The object must hold at least the 16 bytes of a sockaddr_in, as the copy does not check its
// size.
uint16_t portOf(Oop address) {
  sockaddr_in a;
  memcpy(&a, bytesOf(hdr(address)), sizeof a);
  return ntohs(a.sin_port);
}

class SockPrims : public IpcTest {
 protected:
  // Makes the socket with primitive 686 and passes the descriptor through own(). A failure is
  // recorded and answers -1, which the caller gets in place of a descriptor.
  int socketPrim(int domain, int type) {
    PrimOutcome out = call(686, nilOop(), {si(domain), si(type), si(0)});
    EXPECT_FALSE(out.failed);
    return out.failed ? -1 : own(out.value);
  }
  // A socket bound to 127.0.0.1 with a port of the system's choice.
  int boundSocket(int type, Oop *address) {
    // Binding to port 0 lets the kernel choose a free port, so primitive 632 must then ask for the
    // address that was really bound.
    int fd = socketPrim(AF_INET, type);
    EXPECT_FALSE(call(672, accessor(fd), {byteArray(ipv4Address(INADDR_LOOPBACK, 0))}).failed);
    PrimOutcome own = call(632, accessor(fd));
    EXPECT_FALSE(own.failed);
    *address = own.value;
    return fd;
  }
  // Waits through primitive 668 and the idle wait until the descriptor is
  // ready for reading (or writing).
  void awaitReady(int fd, bool forWrite) {
    // Each wait uses a new semaphore, so a signal left from an earlier wait cannot end this one. A
    // failed ASSERT returns from this helper only; the calling test goes on.
    Oop semaphore = newSemaphore();
    PrimOutcome out = call(668, accessor(fd), {semaphore, booleanOop(forWrite)});
    ASSERT_FALSE(out.failed);
    ASSERT_TRUE(waitUntilSignalled(semaphore));
  }
  // A connected TCP pair made with the primitives: {client, accepted}.
  void connectedPair(int *client, int *accepted, Oop *listenerAddress = nullptr) {
    Oop address;
    // The listener must be bound and listening before the client connects, or the connection would
    // be refused.
    int listener = boundSocket(SOCK_STREAM, &address);
    Oop io = accessor(listener);
    EXPECT_TRUE(answered(call(673, io, {si(5)}), io));
    *client = socketPrim(AF_INET, SOCK_STREAM);
    PrimOutcome connecting = call(674, accessor(*client), {address});
    // The client does not block, so the connection may be complete at once or still under way with
    // EINPROGRESS; it becomes writable when the attempt has ended.
    if (connecting.failed) {
      ASSERT_TRUE(failsWith(connecting, pfOsError, EINPROGRESS));
      awaitReady(*client, true);
    }
    PrimOutcome taken = call(671, accessor(listener));
    // Accepting can likewise find no connection yet. EAGAIN then leads to a wait until the
    // listener is readable, and the accept is tried once more.
    if (taken.failed) {
      ASSERT_TRUE(failsWith(taken, pfOsError, EAGAIN));
      awaitReady(listener, false);
      taken = call(671, accessor(listener));
    }
    ASSERT_FALSE(taken.failed);
    // An accept answers two things: the new descriptor in slot 0 and the peer's address in slot 1.
    ASSERT_EQ(slotCount(hdr(taken.value)), 2u);
    *accepted = own(slot(taken.value, 0));
    Oop peer = slot(taken.value, 1);
    EXPECT_EQ(classOf(peer), socketAddressClass);
    // The two ends must agree: the peer that the server sees is the client's own address, and the
    // client's peer is the listener's address.
    EXPECT_EQ(contents(peer), contents(call(632, accessor(*client)).value));
    EXPECT_EQ(contents(call(633, accessor(*client)).value), contents(address));
    if (listenerAddress) *listenerAddress = address;
    // The accepted connection has its own descriptor and outlives the listener.
    closePrim(listener);
  }
  PrimOutcome readPrim(int fd, Oop buffer) {
    // Positions in the buffer count from 1, so this asks for as many bytes as the whole buffer
    // holds.
    return call(660, accessor(fd), {buffer, si(1), si((int)byteSize(hdr(buffer)))});
  }
};

TEST_F(SockPrims, TcpOverTheLoopback) {
  initIO();
  // Descriptor counts are compared with this starting value, since the process may already hold
  // some.
  int before = used_ufds;
  int fd = socketPrim(AF_INET, SOCK_STREAM);
  EXPECT_EQ(used_ufds, before + 1);
  // A new socket is non-blocking, so a read cannot stall the engine, and has O_ASYNC, so that the
  // kernel can announce readiness by SIGIO. Close-on-exec keeps it out of programs started later.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_ASYNC, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
  // Options: an integer value goes as 4 bytes and comes back as them.
  Oop io = accessor(fd);
  EXPECT_TRUE(answered(call(630, io, {si(SOL_SOCKET), si(SO_REUSEADDR), si(1)}), io));
  PrimOutcome option = call(631, accessor(fd), {si(SOL_SOCKET), si(SO_REUSEADDR)});
  ASSERT_FALSE(option.failed);
  // The low byte comes first, as on a little-endian machine: the int 1 reads back as 1, 0, 0, 0.
  EXPECT_EQ(contents(option.value), Bytes({1, 0, 0, 0}));
  Oop noDelay = byteArray({1, 0, 0, 0});
  // A ByteArray is taken as the raw option value, so it must already have the layout of the C int.
  EXPECT_FALSE(call(630, accessor(fd), {si(IPPROTO_TCP), si(TCP_NODELAY), noDelay}).failed);
  EXPECT_EQ(contents(call(631, accessor(fd), {si(IPPROTO_TCP), si(TCP_NODELAY)}).value), Bytes({1, 0, 0, 0}));
  closePrim(fd);
  EXPECT_EQ(used_ufds, before);

  int client = -1, accepted = -1;
  connectedPair(&client, &accepted);
  // Nothing to read yet: the read fails with EAGAIN, and a Semaphore waits
  // until another process writes.
  Oop buffer = byteArray(Bytes(16));
  EXPECT_TRUE(failsWith(readPrim(accepted, buffer), pfOsError, EAGAIN));
  Oop semaphore = newSemaphore();
  // The semaphore is registered while nothing is readable, and the answer is false; the writer's
  // byte is what signals it later.
  EXPECT_EQ(call(668, accessor(accepted), {semaphore, falseOop()}).value, falseOop());
  // The write comes from another process, so this one can really be inside the idle wait when the
  // byte arrives. That process is reaped before the byte is read.
  pid_t writer = writeLater(client, 20);
  ASSERT_TRUE(waitUntilSignalled(semaphore));
  EXPECT_EQ(reap(writer), 0);
  EXPECT_TRUE(answered(readPrim(accepted, buffer), si(1)));
  EXPECT_EQ(contents(buffer)[0], 'x');
  // Both ways through the descriptor primitives.
  Oop hello = byteString("hello");
  // The arguments after the buffer are a start counted from 1 and a count; the answer is the
  // number of bytes written.
  EXPECT_TRUE(answered(call(661, accessor(client), {hello, si(1), si(5)}), si(5)));
  awaitReady(accepted, false);
  EXPECT_TRUE(answered(readPrim(accepted, buffer), si(5)));
  EXPECT_EQ(text(buffer).substr(0, 5), "hello");
  EXPECT_TRUE(answered(call(634, accessor(accepted)), falseOop()));
  EXPECT_EQ(call(669, accessor(accepted)).value, si(0));
  // Shutting the client's sending side down ends the stream.
  Oop clientIo = accessor(client);
  EXPECT_TRUE(answered(call(677, clientIo, {si(SHUT_WR)}), clientIo));
  awaitReady(accepted, false);
  // A count of 0 means the end of the stream, as opposed to the EAGAIN failure that an open but
  // empty connection gave above.
  EXPECT_TRUE(answered(readPrim(accepted, buffer), si(0)));
  closePrim(client);
  closePrim(accepted);
}

TEST_F(SockPrims, ConnectionRefused) {
  initIO();
  Oop address;
  // Binding and closing yields a port that was free a moment ago, and the address object outlives
  // the socket.
  int unused = boundSocket(SOCK_STREAM, &address);
  closePrim(unused);  // nothing listens on that port now
  int client = socketPrim(AF_INET, SOCK_STREAM);
  PrimOutcome out = call(674, accessor(client), {address});
  // The refusal may come at once or only after EINPROGRESS, and both courses are accepted.
  if (out.failed && isFailureOfKind(out.value, pfOsError) && detailOf(out.value) == si(EINPROGRESS)) {
    // The outcome shows once the socket is writable, in its error option.
    awaitReady(client, true);
    // Reading SO_ERROR also clears the pending error, so the code has to be kept from this one
    // call.
    PrimOutcome error = call(631, accessor(client), {si(SOL_SOCKET), si(SO_ERROR)});
    ASSERT_FALSE(error.failed);
    int code;
    memcpy(&code, bytesOf(hdr(error.value)), 4);
    EXPECT_EQ(code, ECONNREFUSED);
  } else {
    EXPECT_TRUE(failsWith(out, pfOsError, ECONNREFUSED));
  }
  // The failed attempt leaves the socket without a peer, so asking for the peer's address fails
  // too.
  EXPECT_TRUE(failsWith(call(633, accessor(client)), pfOsError, ENOTCONN));
}

TEST_F(SockPrims, DatagramsCarryTheirSendersAddress) {
  initIO();
  Oop aAddress, bAddress;
  int a = boundSocket(SOCK_DGRAM, &aAddress);
  int b = boundSocket(SOCK_DGRAM, &bAddress);
  EXPECT_EQ(byteSize(hdr(aAddress)), 16u);
  EXPECT_NE(portOf(aAddress), 0);
  Oop message = byteString("..ping..");
  // Start 3 and count 4 pick characters 3 to 6 of "..ping..", which are "ping".
  EXPECT_TRUE(answered(call(676, accessor(a), {bAddress, message, si(3), si(4), si(0)}), si(4)));
  awaitReady(b, false);
  // The 128 bytes are preset to 0xFF so that the clearing shows: an IPv4 address fills 16 of them,
  // and the other 112 must come back as zeros.
  Oop from = byteArray(Bytes(128, 0xFF));
  Oop buffer = byteArray(Bytes(10, '-'));
  // Up to 8 bytes may go in from position 2. The four that arrive fill positions 2 to 5, and the
  // dashes around them must survive.
  EXPECT_TRUE(answered(call(675, accessor(b), {from, buffer, si(2), si(8), si(0)}), si(4)));
  EXPECT_EQ(text(buffer), "-ping-----");
  Bytes sender = contents(from);
  EXPECT_EQ(Bytes(sender.begin(), sender.begin() + 16), contents(aAddress));
  EXPECT_EQ(Bytes(sender.begin() + 16, sender.end()), Bytes(112, 0));
  // Nothing more: the non-blocking receive fails at once.
  EXPECT_TRUE(failsWith(call(675, accessor(b), {from, buffer, si(1), si(10), si(0)}), pfOsError, EAGAIN));
  // Objects the system would write into must be mutable.
  Oop frozen = byteArray(Bytes(10), flagsBytes | fImmutable);
  EXPECT_TRUE(failsWith(call(675, accessor(b), {from, frozen, si(1), si(10), si(0)}), pfImmutable));

  // The detail is the number of the argument at fault: 1 for the address, 2 for the buffer, also
  // when start or count do not fit it, and 5 for the flags.
  struct Refusal {
    const char *what;
    int prim;
    std::vector<Oop> args;
    int detail;
  };
  Oop six = byteArray(Bytes(6));
  // With six bytes, start 2 and count 6 would end at byte 7. Start 7 is accepted after this table
  // only because its count is 0. The last row has family 10, AF_INET6 on Linux, in 16 bytes where
  // such an address needs 28.
  const Refusal refusals[] = {
      {"start 0", 676, {bAddress, six, si(0), si(1), si(0)}, 2},
      {"past the end", 676, {bAddress, six, si(2), si(6), si(0)}, 2},
      {"negative count", 676, {bAddress, six, si(1), si(-1), si(0)}, 2},
      {"buffer of pointers", 676, {bAddress, array({si(1)}), si(1), si(1), si(0)}, 2},
      {"address of pointers", 676, {array({si(1)}), six, si(1), si(1), si(0)}, 1},
      {"flags nil", 676, {bAddress, six, si(1), si(1), nilOop()}, 5},
      {"short IPv6 address", 675, {byteArray({10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), six, si(1), si(1), si(0)}, 1},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.what);
    const std::vector<Oop> &x = r.args;
    EXPECT_TRUE(failsWith(call(r.prim, accessor(a), {x[0], x[1], x[2], x[3], x[4]}), pfBadArgument, r.detail));
  }
  // A count of 0 sends an empty datagram.
  EXPECT_TRUE(answered(call(676, accessor(a), {bAddress, six, si(7), si(0), si(0)}), si(0)));
  closePrim(a);
  closePrim(b);
}

TEST_F(SockPrims, ConnectedPairs) {
  initIO();
  int before = used_ufds;
  // The answer holds the two connected descriptors in slots 0 and 1, and each must be owned and
  // closed separately.
  PrimOutcome pair = call(657, nilOop(), {si(AF_UNIX), si(SOCK_STREAM), si(0)});
  ASSERT_FALSE(pair.failed);
  int x = own(slot(pair.value, 0)), y = own(slot(pair.value, 1));
  EXPECT_EQ(used_ufds, before + 2);
  // Plain system calls move the bytes here, so the check covers the pair itself and not the read
  // and write primitives.
  ASSERT_EQ(write(x, "ab", 2), 2);
  EXPECT_EQ(readSome(y, 2), "ab");
  EXPECT_NE(fcntl(y, F_GETFL) & O_NONBLOCK, 0);
  closePrim(x);
  closePrim(y);
  // The budget counts both descriptors of a pair.
  int budget = max_ufds;
  // Leaves room for one descriptor. The pair needs two and fails with EMFILE, the single socket
  // takes the last place, and the next single socket fails as well.
  max_ufds = used_ufds + 1;
  EXPECT_TRUE(failsWith(call(657, nilOop(), {si(AF_UNIX), si(SOCK_STREAM), si(0)}), pfOsError, EMFILE));
  PrimOutcome one = call(686, nilOop(), {si(AF_UNIX), si(SOCK_STREAM), si(0)});
  ASSERT_FALSE(one.failed);
  own(one.value);
  EXPECT_TRUE(failsWith(call(686, nilOop(), {si(AF_UNIX), si(SOCK_STREAM), si(0)}), pfOsError, EMFILE));
  // The limit is shared by the whole process, so it goes back before the next call, whose error is
  // meant to come from the system and not from the budget.
  max_ufds = budget;
  // A family the system does not pair.
  EXPECT_TRUE(failsWith(call(657, nilOop(), {si(AF_INET), si(SOCK_DGRAM), si(0)}), pfOsError, EOPNOTSUPP));
  // The one extra descriptor is the single socket made under the tight budget; the refused calls
  // must leave nothing counted.
  EXPECT_EQ(used_ufds, before + 1);
}

TEST_F(SockPrims, Refusals) {
  // Before the socket-address class is registered nothing is made.
  EXPECT_TRUE(failsWith(call(686, nilOop(), {si(AF_INET), si(SOCK_STREAM), si(0)}), pfWrongClass, -6));
  EXPECT_TRUE(failsWith(call(657, nilOop(), {si(AF_UNIX), si(SOCK_STREAM), si(0)}), pfWrongClass, -6));
  EXPECT_TRUE(failsWith(call(698, nilOop(), {array({si(1), si(2)})}), pfBadArgument));
  EXPECT_TRUE(failsWith(call(698, nilOop(), {byteArray({1})}), pfBadArgument));
  // The refusals above depend on the state before this call, so it cannot move to the top as in
  // the other tests.
  initIO();
  struct Creation {
    const char *what;
    Oop domain, type, protocol;
    int kind, detail;
  };
  // A nil is caught by the primitive, which reports the argument's position; an unknown family is
  // an integer like any other and reaches the system, whose error number comes back.
  const Creation creations[] = {
      {"domain nil", nilOop(), si(SOCK_STREAM), si(0), pfBadArgument, 1},
      {"type nil", si(AF_INET), nilOop(), si(0), pfBadArgument, 2},
      {"protocol nil", si(AF_INET), si(SOCK_STREAM), nilOop(), pfBadArgument, 3},
      {"an unknown family", si(9999), si(SOCK_STREAM), si(0), pfOsError, EAFNOSUPPORT},
  };
  for (const Creation &c : creations) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(failsWith(call(686, nilOop(), {c.domain, c.type, c.protocol}), c.kind, c.detail));
  }
  int fd = socketPrim(AF_INET, SOCK_STREAM);
  Oop io = accessor(fd);
  // A receiver shaped for the primitives but with nil in its slots, so there is no descriptor to
  // work on.
  Oop noDescriptor = array({nilOop(), nilOop()});
  // An IPv6 address takes 28 bytes, and the leading 10 is the low byte of AF_INET6 on Linux. The
  // 16 bytes of the short form would do for IPv4, so its refusal shows that the length is judged
  // by the family.
  Bytes ipv6(28, 0);
  ipv6[0] = 10;
  Bytes shortIpv6(16, 0);
  shortIpv6[0] = 10;
  struct Case {
    const char *what;
    int prim;
    Oop receiver;
    std::vector<Oop> args;
    int kind, detail;
  };
  // A missing descriptor is not reported alike: primitives 672 and 632 give pfBadArgument with
  // detail 0, while 633 and 634 give pfBadReceiver. Shape errors are told by position; rows with
  // pfOsError carry the system's own error number.
  const Case cases[] = {
      {"bind without a descriptor", 672, noDescriptor, {byteArray(ipv4Address(INADDR_LOOPBACK, 0))}, pfBadArgument, 0},
      {"peer without a descriptor", 633, noDescriptor, {}, pfBadReceiver, 0},
      {"mark without a descriptor", 634, noDescriptor, {}, pfBadReceiver, 0},
      {"own address without a descriptor", 632, noDescriptor, {}, pfBadArgument, 0},
      {"bind to a short IPv6 address", 672, io, {byteArray(shortIpv6)}, pfBadArgument, 1},
      {"bind to an IPv6 address", 672, io, {byteArray(ipv6)}, pfOsError, EINVAL},
      {"bind to a pointer object", 672, io, {array({})}, pfBadArgument, 1},
      {"connect to a string of pointers", 674, io, {array({si(2)})}, pfBadArgument, 1},
      {"listen with a backlog of nil", 673, io, {nilOop()}, pfBadArgument, 1},
      {"shut down with nil", 677, io, {nilOop()}, pfBadArgument, 1},
      {"shut down unconnected", 677, io, {si(SHUT_RDWR)}, pfOsError, ENOTCONN},
      {"an option of nil passes no value", 630, io, {si(SOL_SOCKET), si(SO_REUSEADDR), nilOop()}, pfOsError, EINVAL},
      {"an option value of a String", 630, io, {si(SOL_SOCKET), si(SO_REUSEADDR), byteString("1")}, pfBadArgument, 3},
      {"an option level of nil", 631, io, {nilOop(), si(SO_REUSEADDR)}, pfBadArgument, 1},
      {"an unknown option", 631, io, {si(SOL_SOCKET), si(9999)}, pfOsError, ENOPROTOOPT},
      {"accept on a socket that does not listen", 671, io, {}, pfOsError, EINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PrimOutcome out;
    // The arguments are written out as a braced list, so the vector is unpacked by its length. The
    // default branch reads three elements, and a row with four would need a branch of its own.
    switch (c.args.size()) {
      case 0: out = call(c.prim, c.receiver); break;
      case 1: out = call(c.prim, c.receiver, {c.args[0]}); break;
      case 2: out = call(c.prim, c.receiver, {c.args[0], c.args[1]}); break;
      default: out = call(c.prim, c.receiver, {c.args[0], c.args[1], c.args[2]}); break;
    }
    // Rows that expect EINVAL also pass with EFAULT or, on the next line, EAFNOSUPPORT, because
    // the system may object to another part of the same call first. Binding an IPv6 address to an
    // IPv4 socket is such a case.
    if (c.kind == pfOsError && c.detail == EINVAL && out.failed && detailOf(out.value) == si(EFAULT)) continue;
    if (c.kind == pfOsError && c.detail == EINVAL && out.failed && detailOf(out.value) == si(EAFNOSUPPORT)) continue;
    EXPECT_TRUE(failsWith(out, c.kind, c.detail));
  }
  closePrim(fd);
}

// ---- Name resolution.

TEST_F(SockPrims, HostsProtocolsServicesAndNetworks) {
  initIO();
  PrimOutcome host = call(640, nilOop(), {byteString("localhost")});
  ASSERT_FALSE(host.failed);
  EXPECT_EQ(contents(host.value), Bytes({127, 0, 0, 1}));
  // A host lookup answers the four address bytes as a plain ByteArray, not as a socket address
  // with family and port.
  EXPECT_EQ(classOf(host.value), sysOop(byteArrayClassX));
  EXPECT_TRUE(answered(call(642, nilOop(), {byteString("tcp")}), si(6)));
  EXPECT_EQ(text(call(647, nilOop(), {si(17)}).value), "udp");
  // Ports travel in network byte order, high byte first: 80 is 0, 80. The reverse lookup takes the
  // same two bytes.
  EXPECT_EQ(contents(call(643, nilOop(), {byteString("http")}).value), Bytes({0, 80}));
  EXPECT_EQ(text(call(648, nilOop(), {byteArray({0, 80})}).value), "http");
  // The array is zeroed and longer than the 256 bytes offered, so the name ends in a zero byte
  // even if it was cut off.
  char own[300] = {};
  gethostname(own, 256);
  EXPECT_EQ(text(call(649, nilOop()).value), own);
  // The reverse lookup of the loopback address, answered by the hosts file.
  PrimOutcome name = call(645, nilOop(), {byteArray({127, 0, 0, 1})});
  ASSERT_FALSE(name.failed);
  hostent *expected = gethostbyname("localhost");
  in_addr loop = {htonl(INADDR_LOOPBACK)};
  hostent *reverse = gethostbyaddr(&loop, 4, AF_INET);
  // The name of the loopback address differs between machines, so the primitive is compared with
  // the C library's answer instead of a fixed string.
  if (reverse) {
    EXPECT_EQ(text(name.value), reverse->h_name);
  }
  (void)expected;
  // Networks, when the networks file names the loopback network.
  if (netent *loopback = getnetbyname("loopback")) {
    // The C library gives a network number in host byte order, unlike a port, so its four bytes
    // are compared as they lie in memory and handed back the same way.
    uint32_t number = loopback->n_net;
    Bytes word(4);
    memcpy(word.data(), &number, 4);
    EXPECT_EQ(contents(call(641, nilOop(), {byteString("loopback")}).value), word);
    EXPECT_EQ(text(call(646, nilOop(), {byteArray(word)}).value), "loopback");
  }

  struct Refusal {
    const char *what;
    int prim;
    Oop argument;
    int kind, detail;
  };
  // A well-formed query without an entry gives pfUnknownName, while an argument of the wrong class
  // or length gives pfBadArgument with detail 1. The bytes 0xFF, 0xF0 are a complete port, 65520,
  // but a single byte 80 is not one.
  const Refusal refusals[] = {
      {"unknown protocol", 642, byteString("no-such-protocol"), pfUnknownName, 0},
      {"unknown service", 643, byteString("no-such-service"), pfUnknownName, 0},
      {"unknown protocol number", 647, si(9999), pfUnknownName, 0},
      {"unknown port", 648, byteArray({0xFF, 0xF0}), pfUnknownName, 0},
      {"unknown network", 641, byteString("no-such-network"), pfUnknownName, 0},
      {"host name too long", 640, byteString(std::string(256, 'a')), pfBadArgument, 1},
      {"host name no String", 640, si(3), pfBadArgument, 1},
      {"address as a String", 645, byteString("1234"), pfBadArgument, 1},
      {"port shorter than 16 bits", 648, byteArray({80}), pfBadArgument, 1},
      {"network shorter than 32 bits", 646, byteArray({1, 2}), pfBadArgument, 1},
      {"protocol number nil", 647, nilOop(), pfBadArgument, 1},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(failsWith(call(r.prim, nilOop(), {r.argument}), r.kind, r.detail));
  }
}

TEST_F(SockPrims, AddressInformation) {
  initIO();
  // A numeric host without hints: every result is a 7-slot Array whose
  // address is a SocketAddress of the stated length.
  PrimOutcome out = call(1644, nilOop(), {byteString("127.0.0.1"), nilOop(), nilOop()});
  ASSERT_FALSE(out.failed);
  ASSERT_GE(slotCount(hdr(out.value)), 1u);
  // Without hints the resolver may list the same address once per socket type, so the number of
  // results is left open and each one is checked.
  for (uint32_t i = 0; i < slotCount(hdr(out.value)); i++) {
    Oop result = slot(out.value, i);
    ASSERT_EQ(slotCount(hdr(result)), 7u);
    EXPECT_EQ(intAt(result, 1), AF_INET);
    Oop address = slot(result, 6);
    EXPECT_EQ(classOf(address), socketAddressClass);
    // Slot 4 states the length of the address in slot 6, and the object must be exactly that long,
    // without spare bytes.
    EXPECT_EQ(byteSize(hdr(address)), (uint32_t)intAt(result, 4));
  }
  // Hints: a stream socket for localhost's http port, IPv4, canonical name.
  Oop hints = array({si(AI_CANONNAME), si(AF_INET), si(SOCK_STREAM), nilOop(), nilOop(), nilOop(), nilOop()});
  out = call(1644, nilOop(), {byteString("localhost"), byteString("http"), hints});
  ASSERT_FALSE(out.failed);
  // Fixing both the family and the socket type leaves a single result for localhost.
  ASSERT_EQ(slotCount(hdr(out.value)), 1u);
  Oop first = slot(out.value, 0);
  EXPECT_EQ(intAt(first, 2), SOCK_STREAM);
  // Slot 5 holds the canonical name, which the AI_CANONNAME flag in the hints asked for.
  EXPECT_EQ(text(slot(first, 5)), "localhost");
  EXPECT_EQ(contents(slot(first, 6)), ipv4Address(INADDR_LOOPBACK, 80));
  // The answer's address connects a socket: the shapes agree.
  EXPECT_EQ(portOf(slot(first, 6)), 80);

  struct Refusal {
    const char *what;
    Oop host, service, hints;
    int kind, detail;
  };
  // AI_NUMERICHOST forbids a name lookup, so "not-a-number" fails at once and no query is sent.
  Oop numericOnly = array({si(AI_NUMERICHOST), nilOop(), nilOop(), nilOop(), nilOop(), nilOop(), nilOop()});
  // Rows of kind 22 carry the resolver's EAI_ code as detail; the others give the position of the
  // bad argument. Hints need seven slots, so six are refused, and so is a String where an integer
  // or nil belongs.
  const Refusal refusals[] = {
      {"a name where a number is required", byteString("not-a-number"), nilOop(), numericOnly, 22, EAI_NONAME},
      {"an unknown service", byteString("127.0.0.1"), byteString("no-such-service"), nilOop(), 22, EAI_SERVICE},
      {"neither host nor service", nilOop(), nilOop(), nilOop(), 22, EAI_NONAME},
      {"host too long", byteString(std::string(256, 'a')), nilOop(), nilOop(), pfBadArgument, 1},
      {"host no String", si(1), nilOop(), nilOop(), pfBadArgument, 1},
      {"service no String", nilOop(), si(80), nilOop(), pfBadArgument, 2},
      {"hints of 6 slots", nilOop(), byteString("80"), array({nilOop(), nilOop(), nilOop(), nilOop(), nilOop(), nilOop()}),
       pfBadArgument, 3},
      {"hints with a String flag", nilOop(), byteString("80"),
       array({byteString("x"), nilOop(), nilOop(), nilOop(), nilOop(), nilOop(), nilOop()}), pfBadArgument, 3},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(failsWith(call(1644, nilOop(), {r.host, r.service, r.hints}), r.kind, r.detail));
  }
}

TEST_F(SockPrims, NameInformation) {
  initIO();
  Bytes loopback80 = ipv4Address(INADDR_LOOPBACK, 80);
  // The receiver must be of the socket-address class: the first refusal below passes the same
  // bytes as a plain ByteArray and is turned down.
  Oop address = bytesOfClass(socketAddressClass, loopback80);
  Oop host = byteArray(Bytes(64)), service = byteArray(Bytes(32));
  EXPECT_TRUE(answered(call(1645, address, {host, service, nilOop()}), address));
  EXPECT_STREQ((const char *)bytesOf(hdr(host)), "localhost");
  EXPECT_STREQ((const char *)bytesOf(hdr(service)), "http");
  EXPECT_TRUE(answered(call(1645, address, {host, service, si(NI_NUMERICHOST | NI_NUMERICSERV)}), address));
  EXPECT_STREQ((const char *)bytesOf(hdr(host)), "127.0.0.1");
  // The buffers are reused, so this also checks the terminating zero: without it "80" written over
  // "http" would read as "80tp".
  EXPECT_STREQ((const char *)bytesOf(hdr(service)), "80");
  // Only the service wanted.
  Oop serviceOnly = byteArray(Bytes(8, 0xFF));
  EXPECT_TRUE(answered(call(1645, address, {nilOop(), serviceOnly, si(NI_NUMERICSERV)}), address));
  // The buffer was filled with 0xFF, so the zero byte that ends the string can only have come from
  // the primitive.
  EXPECT_STREQ((const char *)bytesOf(hdr(serviceOnly)), "80");

  struct Refusal {
    const char *what;
    Oop receiver, host, service, flags;
    int kind, detail;
  };
  const Refusal refusals[] = {
      {"a plain ByteArray", byteArray(loopback80), host, service, nilOop(), pfBadReceiver, 0},
      {"a host buffer of a String", address, byteString("................"), service, nilOop(), pfBadArgument, 1},
      {"a service buffer of pointers", address, host, array({}), nilOop(), pfBadArgument, 2},
      {"flags of a String", address, host, service, byteString("0"), pfBadArgument, 3},
      {"an immutable host buffer", address, byteArray(Bytes(64), flagsBytes | fImmutable), service, nilOop(),
       pfImmutable, 0},
      {"a host buffer too small", address, byteArray(Bytes(3)), nilOop(), si(NI_NUMERICHOST), 22, EAI_OVERFLOW},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(failsWith(call(1645, r.receiver, {r.host, r.service, r.flags}), r.kind, r.detail));
  }
}

}  // namespace

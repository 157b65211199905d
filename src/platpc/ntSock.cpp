// Sockets of the Windows build (Winsock 2) and the watcher threads that turn
// network readiness into signalled Semaphores without blocking the engine.
//
// Design. Every socket the image opens, accepts or puts into listening is
// registered for all network events with an event object of its own, which
// also makes it non-blocking. Up to 63 sockets form a watcher group, whose
// thread waits on the group's control event and the sockets' events; when
// one fires it moves the group to state 2 (events pending), raises the input
// request and waits on the group's control semaphore. The engine thread,
// serving that request (processSocketEvents), reads each socket's events,
// marks the descriptor ready, signals the registered Semaphores and moves
// the group back to state 1 (watching) with one release of the semaphore.
//
// Invariants:
// - a group's arrays change only on the engine thread and only while the
//   group's thread is not waiting on them: the engine first quiesces the
//   group (sets the control event until the thread reports state 2), then
//   changes them, then re-arms it (state 1, one release);
// - the state word is read and written atomically (ntSockLogic.h): the
//   engine spins on it and the thread reads the arrays after seeing it;
// - the watcher threads touch only their own group record and the request
//   word; never object memory or the Semaphore registry.
// A listener whose accept found no connection after an event announced one
// is polled until an accept takes one (ntSockLogic.h, noteAcceptOutcome):
// wine re-enables a listener's event only on a successful accept, so after
// such a stale announcement it would announce nothing more. Its group's
// thread then waits with a time-out, and the engine asks the socket (select)
// at each round.
// A failure of the groups' own event and semaphore calls is a Note (cause
// platform) and the operation goes on.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"
#include "ext/exOsPrim.h"
#include "platpc/ntDescriptor.h"
#include "platpc/ntPlatform.h"
#include "platpc/ntSemRegistry.h"
#include "platpc/ntSock.h"
#include "platpc/ntSockLogic.h"
#include "stack/vmRequests.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/platpc/ntSock";
static_assert(winWouldBlock == WSAEWOULDBLOCK, "the logic's would-block number is the system's");

int socketsStarted;
int socketAddressClassX = -1;
SocketWatcherGroup *socketWatcherGroups;

namespace {

constexpr ErrorStatus platformNote = esNote | esCausePlatform;
constexpr int addressSpace = 128;
constexpr int optionSpace = 256;
constexpr uint32_t maxHostNameBytes = 259;
constexpr uint32_t maxLookupNameBytes = 259;
constexpr uint32_t maxInfoHostBytes = 1023;
constexpr uint32_t maxInfoServiceBytes = 31;
constexpr int ownHostNameSpace = 260;
constexpr int32_t inappropriate = -6;  // errorCodes: "inappropriate"

void note(const char *message) { doReportError(message, platformNote, reportedPath, __LINE__); }

void traceToConsole(const char *text) {
  openDebugConsole();
  fputs(text, stdout);
  fflush(stdout);
}

SOCKET socketOf(const IODescriptor *d) { return (SOCKET)d->handle; }

Oop failWinsock() { return osFailWithError(WSAGetLastError()); }
Oop orNoMemory(Oop answer) { return answer ? answer : fail(pfNoMemory); }

// The socket descriptor in the receiver's second slot, or null.
IODescriptor *socketDescriptorOf(Oop receiver) {
  Oop handle = osSlotOf(receiver, 1);
  IODescriptor *d = handle ? descriptorOfHandle(handle) : nullptr;
  return d && d->kind == ioSocket ? d : nullptr;
}

// An address argument with this system's IPv6 numbers.
bool windowsAddress(Oop address, const uint8_t **bytes, uint32_t *size) {
  return socketAddressArgument(address, winIpv6Family, winIpv6AddressBytes, bytes, size);
}

// Registered, and still a class the addresses can be made of.
bool socketAddressClassRegistered() {
  return socketAddressClassX > 0 && isSocketAddressClass(sysOop(socketAddressClassX));
}
Oop socketAddressClass() { return sysOop(socketAddressClassX); }

// ---- The watcher groups.

// A time-out ends the wait as an event does: the engine then polls the
// group's polled listeners.
void waitForSocketEvents(SocketWatcherGroup *g) {
  DWORD timeout = g->pollMs ? (DWORD)g->pollMs : WSA_INFINITE;
  WSAWaitForMultipleEvents((DWORD)g->count + 1, (const WSAEVENT *)g->events, FALSE, timeout, FALSE);
}
void waitForEngine(SocketWatcherGroup *g) { WaitForSingleObject((HANDLE)g->controlSemaphore, INFINITE); }
bool wakeWatcher(SocketWatcherGroup *g) { return WSASetEvent((WSAEVENT)g->events[0]); }
bool releaseWatcher(SocketWatcherGroup *g) { return ReleaseSemaphore((HANDLE)g->controlSemaphore, 1, nullptr); }
void raiseInputRequest(void) { asyncSetRequest(reqInput, 2, 0); }
void yieldThread(void) { Sleep(0); }

const WatcherCalls watcherCalls = {waitForSocketEvents, waitForEngine, wakeWatcher, releaseWatcher,
                                   raiseInputRequest,   yieldThread,   note};

DWORD WINAPI socketWatcherThread(LPVOID parameter) {
  watcherThreadBody(static_cast<SocketWatcherGroup *>(parameter), watcherCalls);
  return 0;
}

void quiesce(SocketWatcherGroup *g) { quiesceWatcher(g, watcherCalls); }
void rearm(SocketWatcherGroup *g) { rearmWatcher(g, watcherCalls); }

// Whether the socket itself has input (asked of it, not of its event): a
// connection waiting on a listener, data or the end on a connection.
bool hasInput(IODescriptor *d) {
  fd_set sockets;
  FD_ZERO(&sockets);
  FD_SET(socketOf(d), &sockets);
  timeval now = {0, 0};
  return select(0, &sockets, nullptr, nullptr, &now) == 1;
}

// Reads (and so resets) every socket's events and notes the readiness, polls
// the polled listeners, and sets how long the thread's next wait may last.
// The group's thread is out of its wait.
void readGroupEvents(SocketWatcherGroup *g) {
  WSAResetEvent((WSAEVENT)g->events[0]);
  for (int i = 1; i <= g->count; i++) {
    IODescriptor *d = g->descriptors[i];
    WSANETWORKEVENTS seen;
    if (WSAEnumNetworkEvents(socketOf(d), (WSAEVENT)g->events[i], &seen) != 0 || !seen.lNetworkEvents) continue;
    socketTrace(traceSocketCalls, "E(%x,%x)", (unsigned)socketOf(d), (unsigned)seen.lNetworkEvents);
    noteNetworkEvents(d, settleReadEvent(d, (uint32_t)seen.lNetworkEvents, hasInput));
  }
  notePolledListeners(g, hasInput);
  g->pollMs = groupPollMs(g);
}

// A new group (its thread waiting in state 2) at the head of the list, or
// null with the failure in *failure.
SocketWatcherGroup *newWatcherGroup(SocketFailure *failure) {
  auto *g = static_cast<SocketWatcherGroup *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(SocketWatcherGroup)));
  if (!g) {
    *failure = {pfNoHeap, 0};
    return nullptr;
  }
  WSAEVENT control = WSACreateEvent();
  if (control == WSA_INVALID_EVENT) {
    int error = WSAGetLastError();
    fprintf(stderr, "%s err: %u\n", "WSACreateEvent", (unsigned)error);
    HeapFree(GetProcessHeap(), 0, g);
    *failure = {pfOsError, error};
    return nullptr;
  }
  g->events[0] = control;
  g->count = 0;
  setWatcherState(g, watcherPending);
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 65535, nullptr);
  DWORD threadId = 0;
  HANDLE thread = semaphore ? CreateThread(nullptr, 1, socketWatcherThread, g, 0, &threadId) : nullptr;
  if (!thread) {
    DWORD error = GetLastError();
    doReportError("couldn't create a socket subsystem semaphore or thread", platformNote, reportedPath, __LINE__);
    if (semaphore) CloseHandle(semaphore);
    WSACloseEvent(control);
    HeapFree(GetProcessHeap(), 0, g);
    *failure = {pfOsError, (int)error};
    return nullptr;
  }
  g->controlSemaphore = semaphore;
  g->thread = thread;
  g->threadId = threadId;
  if (!SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL)) note("couldn't set a socket subsystem thread's priority");
  g->next = socketWatcherGroups;
  socketWatcherGroups = g;
  return g;
}

}  // namespace

extern "C" {

int anySocketAwaited(void) {
  for (SocketWatcherGroup *g = socketWatcherGroups; g; g = g->next)
    for (int32_t i = 1; i <= g->count; i++)
      if (semaphoreWaitsAt(g->descriptors[i]->readSemaphore) ||
          semaphoreWaitsAt(g->descriptors[i]->writeSemaphore))
        return 1;
  return 0;
}

int watchSocket(IODescriptor *d, SocketFailure *failure) {
  if (d->watchIndex != 0) return 1;
  SocketWatcherGroup *g = groupWithRoom(socketWatcherGroups);
  if (!g && !(g = newWatcherGroup(failure))) return 0;
  WSAEVENT event = WSACreateEvent();
  if (event == WSA_INVALID_EVENT) {
    int error = WSAGetLastError();
    fprintf(stderr, "%s err: %u\n", "WSACreateEvent", (unsigned)error);
    *failure = {pfOsError, error};
    return 0;
  }
  socketTrace(traceSocketCalls, "\nWSAEventSelect(%x,%x)", (unsigned)socketOf(d), (unsigned)(uintptr_t)event);
  if (WSAEventSelect(socketOf(d), event, netAllEvents) != 0) {
    int error = WSAGetLastError();
    fprintf(stderr, "%s err: %u\n", "WSAEventSelect", (unsigned)error);
    WSACloseEvent(event);
    *failure = {pfOsError, error};
    return 0;
  }
  quiesce(g);
  readGroupEvents(g);
  groupAppend(g, d, event);
  rearm(g);
  Sleep(0);
  return 1;
}

int unwatchSocket(IODescriptor *d) {
  SocketWatcherGroup *g = groupOfDescriptor(socketWatcherGroups, d);
  if (!g) return 0;
  quiesce(g);
  if (void *event = groupRemove(g, d)) WSACloseEvent((WSAEVENT)event);
  g->pollMs = groupPollMs(g);
  rearm(g);
  return 1;
}

// A listener has just become polled: its group's thread, which may wait
// without a time-out, waits with one from now on.
static void startPolling(IODescriptor *d) {
  SocketWatcherGroup *g = groupOfDescriptor(socketWatcherGroups, d);
  if (!g) return;
  quiesce(g);
  g->pollMs = groupPollMs(g);
  rearm(g);
}

void processSocketEvents(void) {
  for (SocketWatcherGroup *g = socketWatcherGroups; g; g = g->next) {
    if (watcherState(g) != watcherPending) continue;
    readGroupEvents(g);
    rearm(g);
  }
}

void shutdownSockets(void) {
  if (!socketsStarted) return;
  for (SocketWatcherGroup *g = socketWatcherGroups; g; g = g->next) {
    quiesce(g);
    for (int i = 1; i <= g->count; i++) {
      shutdown(socketOf(g->descriptors[i]), SD_BOTH);
      closesocket(socketOf(g->descriptors[i]));
    }
    endWatcher(g, watcherCalls);
  }
  for (SocketWatcherGroup *g = socketWatcherGroups; g; g = g->next) awaitThreadEnd(g->thread);
}

// ---- The socket operations of the descriptor primitives.

int socketRead(IODescriptor *d, uint8_t *buffer, uint32_t count, uint32_t *done, uint32_t *error) {
  int got = recv(socketOf(d), (char *)buffer, (int)count, 0);
  d->readable = 0;
  if (got == SOCKET_ERROR) {
    *error = (uint32_t)WSAGetLastError();
    socketTrace(traceSocketData, "\nrecv err: %d.\n", (int)*error);
    return 0;
  }
  socketTrace(traceSocketData, "\nreceived\n");
  *done = (uint32_t)got;
  return 1;
}

int socketWrite(IODescriptor *d, uint8_t *buffer, uint32_t count, uint32_t *done, uint32_t *error) {
  int sent = send(socketOf(d), (const char *)buffer, (int)count, 0);
  if (sent == SOCKET_ERROR) {
    *error = (uint32_t)WSAGetLastError();
    if (*error == WSAEWOULDBLOCK) d->writable = 0;
    socketTrace(traceSocketData, "\nsend err: %d.\n", (int)*error);
    return 0;
  }
  socketTrace(traceSocketData, "\nsent\n");
  *done = (uint32_t)sent;
  return 1;
}

int socketBytesReadable(IODescriptor *d, uint32_t *count, uint32_t *error) {
  u_long n = 0;
  if (ioctlsocket(socketOf(d), FIONREAD, &n) != 0) {
    *error = (uint32_t)WSAGetLastError();
    return 0;
  }
  *count = (uint32_t)n;
  return 1;
}

}  // extern "C"

namespace {

// ---- Starting, opening, accepting.

// Primitive 698: registers the socket-address class and starts Winsock.
// The class must be one whose instances are indexed bytes (entry 3 else):
// accept and the name primitives make addresses of it.
Oop primSocketInit(Oop receiver, Oop holder) {
  socketTrace(traceSocketCalls, "\nsockInit");
  // The class of the addresses the engine makes: byte bodies of any size.
  Oop cls = socketAddressClassArgument(holder);
  if (!cls) return fail(pfBadArgument);
  if (socketAddressClassX < 1) {
    int slot = allocSysOopSlot();
    if (slot < 1) return fail(pfGeneric);
    socketAddressClassX = slot;
  }
  registerSysOop(cls, socketAddressClassX);
  WSADATA data;
  if (int error = WSAStartup(MAKEWORD(2, 0), &data)) {
    shutdownSockets();
    return osFailWithError(error);
  }
  if (data.wVersion <= 1) {
    shutdownSockets();
    return fail(pfUnknownName);
  }
  socketsStarted = 1;
  return receiver;
}

Oop failWith(const SocketFailure &failure) {
  return failure.kind == pfOsError ? osFailWithError(failure.error) : fail(failure.kind);
}

// Frees a descriptor that never reached the image and closes its socket.
void discardSocket(IODescriptor *d, SOCKET s) {
  if (d) freeIODescriptor(d);
  closesocket(s);
}

// A watched descriptor and its handle for a new socket; on failure the
// socket is closed and *failure set (noDescriptor, noHandle: the entries
// for a missing descriptor and a missing handle).
Oop adoptSocket(SOCKET s, int noDescriptor, int noHandle, SocketFailure *failure) {
  IODescriptor *d = newIODescriptor(ioSocket);
  Oop handle = d ? newDescriptorHandle(d) : 0;
  if (!handle) {
    discardSocket(d, s);
    *failure = {d ? noHandle : noDescriptor, 0};
    return 0;
  }
  d->handle = (uintptr_t)s;
  if (!watchSocket(d, failure)) {
    clearDescriptorHandle(handle);
    discardSocket(d, s);
    return 0;
  }
  return handle;
}

Oop primSocketOpen(Oop, Oop family, Oop type, Oop protocol) {
  socketTrace(traceSocketCalls, "\nsockOpen");
  if (!isSmallInteger(family)) return osFailWithDetail(pfBadArgument, 1);
  if (!isSmallInteger(type)) return osFailWithDetail(pfBadArgument, 2);
  if (!isSmallInteger(protocol)) return osFailWithDetail(pfBadArgument, 3);
  SOCKET s = socket(smallIntegerValue(family), smallIntegerValue(type), smallIntegerValue(protocol));
  if (s == INVALID_SOCKET) return failWinsock();
  if (smallIntegerValue(type) == SOCK_DGRAM) {
    // A datagram answered by "port unreachable" must not fail the next receive.
    BOOL report = FALSE;
    DWORD unused = 0;
    if (WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr) ==
        SOCKET_ERROR) {
      int error = WSAGetLastError();
      closesocket(s);
      return osFailWithError(error);
    }
  }
  SocketFailure failure;
  Oop handle = adoptSocket(s, pfNoHeap, pfNoHeap, &failure);
  return handle ? handle : failWith(failure);
}

Oop primSocketAccept(Oop receiver) {
  socketTrace(traceSocketCalls, "\nsockAccept");
  IODescriptor *d = socketDescriptorOf(receiver);
  if (!d) return fail(pfBadArgument);
  if (!socketAddressClassRegistered()) return osFailWithDetail(pfWrongClass, inappropriate);
  Oop answer = osNewArray(2);
  if (!answer) return fail(pfNoMemory);
  sockaddr_storage peer = {};
  int length = addressSpace;
  SOCKET taken = accept(socketOf(d), (sockaddr *)&peer, &length);
  int error = taken == INVALID_SOCKET ? WSAGetLastError() : 0;
  bool polled = d->acceptPolled;
  noteAcceptOutcome(d, taken != INVALID_SOCKET, (uint32_t)error);
  if (d->acceptPolled && !polled) {
    socketTrace(traceSocketCalls, "A(%x)", (unsigned)socketOf(d));
    startPolling(d);
  }
  if (taken == INVALID_SOCKET) return osFailWithError(error);
  if (length < 0 || length > addressSpace) length = addressSpace;
  Oop address = newBytesOf(socketAddressClass(), &peer, (uint32_t)length);
  if (!address) {
    closesocket(taken);
    return fail(pfNoMemory);
  }
  SocketFailure failure;
  Oop handle = adoptSocket(taken, pfGeneric, pfNoMemory, &failure);
  if (!handle) return failWith(failure);
  storeSlot(hdr(answer), 0, handle, reportedPath, __LINE__);
  storeSlot(hdr(answer), 1, address, reportedPath, __LINE__);
  return answer;
}

// ---- Binding, listening, connecting, shutting down, closing.

using AddressCall = decltype(&bind);  // bind and connect

// Bind and connect: the socket and the address checked, then the call.
// Answers the socket's descriptor, or null with the primitive's failure
// answer in *failure.
IODescriptor *addressCall(Oop receiver, Oop address, AddressCall call, Oop *failure) {
  IODescriptor *d = socketDescriptorOf(receiver);
  const uint8_t *bytes;
  uint32_t size;
  if (!d) *failure = fail(pfBadArgument);
  else if (!windowsAddress(address, &bytes, &size)) *failure = osFailWithDetail(pfBadArgument, 1);
  else if (call(socketOf(d), (const sockaddr *)bytes, (int)size) != 0) *failure = failWinsock();
  else return d;
  return nullptr;
}

Oop primSocketBind(Oop receiver, Oop address) {
  socketTrace(traceSocketCalls, "\nsockBind");
  Oop failure;
  IODescriptor *d = addressCall(receiver, address, bind, &failure);
  if (!d) return failure;
  if (d->watchIndex) WSASetEvent((WSAEVENT)d->event);  // the watcher re-arms
  return receiver;
}

// A non-blocking connect in progress fails too (WSAEWOULDBLOCK): the image
// waits for the socket to become writable.
Oop primSocketConnect(Oop receiver, Oop address) {
  socketTrace(traceSocketCalls, "\nsockConnect");
  Oop failure;
  return addressCall(receiver, address, connect, &failure) ? receiver : failure;
}

Oop primSocketListen(Oop receiver, Oop backlog) {
  socketTrace(traceSocketCalls, "\nsockListen");
  IODescriptor *d = socketDescriptorOf(receiver);
  if (!d) return fail(pfBadArgument);
  if (!isSmallInteger(backlog) || smallIntegerValue(backlog) < 0) return osFailWithDetail(pfBadArgument, 1);
  if (listen(socketOf(d), smallIntegerValue(backlog)) != 0) return failWinsock();
  SocketFailure failure;
  if (!watchSocket(d, &failure)) return failWith(failure);
  return receiver;
}

Oop primSocketShutdown(Oop receiver, Oop how) {
  socketTrace(traceSocketCalls, "\nsockShutdown");
  IODescriptor *d = socketDescriptorOf(receiver);
  if (!d) return fail(pfBadArgument);
  if (!isSmallInteger(how)) return osFailWithDetail(pfBadArgument, 1);
  if (shutdown(socketOf(d), smallIntegerValue(how)) != 0) return failWinsock();
  return receiver;
}

Oop primSocketClose(Oop receiver) {
  socketTrace(traceSocketCalls, "\nsockClose");
  IODescriptor *d = socketDescriptorOf(receiver);
  if (!d) return fail(pfBadReceiver);
  if (closesocket(socketOf(d)) != 0) return failWinsock();
  unwatchSocket(d);
  freeIODescriptor(d);
  clearDescriptorHandle(osSlotOf(receiver, 1));
  return receiver;
}

// ---- Datagrams.

Oop primSocketReceiveFrom(Oop receiver, Oop address, Oop buffer, Oop start, Oop count, Oop flags) {
  socketTrace(traceSocketCalls, "\nsockRecvfrom");
  IODescriptor *d = socketDescriptorOf(receiver);
  if (!d) return fail(pfBadArgument);
  DatagramArguments a;
  Oop failure;
  if (!receiveFromArguments(address, buffer, start, count, flags, winIpv6Family, winIpv6AddressBytes, &a, &failure))
    return failure;
  uint8_t *into = a.address;
  uint32_t space = a.addressSize;
  int length = (int)space;
  int got = recvfrom(socketOf(d), (char *)a.bytes, (int)a.count, a.flags, (sockaddr *)into, &length);
  d->readable = 0;
  if (got == SOCKET_ERROR) {
    socketTrace(traceSocketData, "recv err: %d.\n", WSAGetLastError());
    return failWinsock();
  }
  if (length >= 0 && (uint32_t)length < space) memset(into + length, 0, space - (uint32_t)length);
  socketTrace(traceSocketData, "\nreceived\n");
  return smallIntegerOop(got);
}

Oop primSocketSendTo(Oop receiver, Oop address, Oop buffer, Oop start, Oop count, Oop flags) {
  socketTrace(traceSocketCalls, "\nsockSendto");
  IODescriptor *d = socketDescriptorOf(receiver);
  if (!d) return fail(pfBadArgument);
  DatagramArguments a;
  Oop failure;
  if (!datagramArguments(address, osIsBytes(address), buffer, start, count, flags, &a, &failure)) return failure;
  int sent = sendto(socketOf(d), (const char *)a.bytes, (int)a.count, a.flags, (const sockaddr *)a.address,
                    (int)a.addressSize);
  if (sent == SOCKET_ERROR) {
    int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) d->writable = 0;
    socketTrace(traceSocketData, "\nsend err: %d.\n", error);
    return osFailWithError(error);
  }
  socketTrace(traceSocketData, "\nsentto\n");
  return smallIntegerOop(sent);
}

// ---- Options and names.

Oop primSocketSetOption(Oop receiver, Oop level, Oop option, Oop value) {
  socketTrace(traceSocketCalls, "\nsockSetOptions");
  IODescriptor *d = socketDescriptorOf(receiver);
  if (!d) return fail(pfBadArgument);
  SocketOptionArguments a;
  Oop failure;
  if (!socketOptionArguments(level, option, value, 3, &a, &failure)) return failure;
  if (setsockopt(socketOf(d), a.level, a.option, (const char *)a.bytes, (int)a.length) != 0) return failWinsock();
  return receiver;
}

Oop primSocketGetOption(Oop receiver, Oop level, Oop option) {
  socketTrace(traceSocketCalls, "\nsockGetOptions");
  IODescriptor *d = socketDescriptorOf(receiver);
  if (!d) return fail(pfBadArgument);
  SocketOptionArguments a;
  Oop failure;
  if (!socketOptionArguments(level, option, 0, 2, &a, &failure)) return failure;
  char value[optionSpace] = {};
  int length = optionSpace;
  if (getsockopt(socketOf(d), a.level, a.option, value, &length) != 0) return failWinsock();
  if (length < 0 || length > optionSpace) length = optionSpace;
  return orNoMemory(newBytesOf(sysOop(byteArrayClassX), value, (uint32_t)length));
}

using NameCall = int(WSAAPI *)(SOCKET, sockaddr *, int *);

Oop namePrimitive(Oop receiver, NameCall call, int noDescriptor) {
  IODescriptor *d = socketDescriptorOf(receiver);
  if (!d) return fail(noDescriptor);
  if (!socketAddressClassRegistered()) return osFailWithDetail(pfWrongClass, inappropriate);
  sockaddr_storage address = {};
  int length = addressSpace;
  if (call(socketOf(d), (sockaddr *)&address, &length) != 0) return failWinsock();
  if (length < 0 || length > addressSpace) length = addressSpace;
  return orNoMemory(newBytesOf(socketAddressClass(), &address, (uint32_t)length));
}

Oop primSocketOwnAddress(Oop receiver) {
  socketTrace(traceSocketCalls, "\nsockGetName");
  return namePrimitive(receiver, getsockname, pfBadArgument);
}

Oop primSocketPeerAddress(Oop receiver) {
  socketTrace(traceSocketCalls, "\nsockGetPeer");
  return namePrimitive(receiver, getpeername, pfBadReceiver);
}

Oop primSocketAtMark(Oop receiver) {
  socketTrace(traceSocketCalls, "\nsockAtMark");
  IODescriptor *d = socketDescriptorOf(receiver);
  if (!d) return fail(pfBadReceiver);
  u_long atMark = 0;
  if (ioctlsocket(socketOf(d), SIOCATMARK, &atMark) != 0) return failWinsock();
  return atMark ? trueOop() : falseOop();
}

// ---- The name services.

// A failed lookup: not found is entry 10, anything else an OS error.
Oop lookupFailure() {
  int error = WSAGetLastError();
  if (error == WSAHOST_NOT_FOUND || error == WSANO_DATA) return fail(pfUnknownName);
  return osFailWithError(error);
}

Oop nameAnswer(const char *name) {
  return name ? orNoMemory(osString(name)) : lookupFailure();
}

Oop primHostByName(Oop, Oop name) {
  socketTrace(traceSocketCalls, "\ngetIPHostNum");
  char text[maxHostNameBytes + 1];
  if (!osStringOf(name, text, maxHostNameBytes)) return fail(pfBadArgument);
  hostent *found = gethostbyname(text);
  if (!found) return lookupFailure();
  if (!found->h_addr_list || !found->h_addr_list[0] || found->h_length < 0) return fail(pfUnknownName);
  return orNoMemory(newBytesOf(sysOop(byteArrayClassX), found->h_addr_list[0], (uint32_t)found->h_length));
}

Oop primProtocolByName(Oop, Oop name) {
  socketTrace(traceSocketCalls, "\ngetIPProtoNum");
  char text[maxLookupNameBytes + 1];
  if (!osStringOf(name, text, maxLookupNameBytes)) return fail(pfBadArgument);
  protoent *found = getprotobyname(text);
  return found ? smallIntegerOop(found->p_proto) : lookupFailure();
}

Oop primServiceByName(Oop, Oop name) {
  socketTrace(traceSocketCalls, "\ngetIPServNum");
  char text[maxLookupNameBytes + 1];
  if (!osStringOf(name, text, maxLookupNameBytes)) return fail(pfBadArgument);
  servent *found = getservbyname(text, nullptr);
  if (!found) return lookupFailure();
  uint16_t port = (uint16_t)found->s_port;  // network order already
  return orNoMemory(newBytesOf(sysOop(byteArrayClassX), &port, 2));
}

// Primitive 645. The address must hold the four bytes the lookup reads.
Oop primHostByAddress(Oop, Oop address) {
  socketTrace(traceSocketCalls, "\ngetIPHostNam");
  if (!osIsByteArrayLike(address) || byteSize(hdr(address)) < 4) return fail(pfBadArgument);
  uint8_t bytes[4];
  memcpy(bytes, bytesOf(hdr(address)), 4);
  hostent *found = gethostbyaddr((const char *)bytes, 4, AF_INET);
  if (found) return nameAnswer(found->h_name);
  int error = WSAGetLastError();
  if (error == ERROR_INVALID_DATA || error == WSANOTINITIALISED) {
    char dotted[16];
    snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return orNoMemory(osString(dotted));
  }
  return lookupFailure();
}

Oop primProtocolByNumber(Oop, Oop number) {
  socketTrace(traceSocketCalls, "\ngetIPProtoNam");
  if (!isSmallInteger(number)) return fail(pfBadArgument);
  protoent *found = getprotobynumber(smallIntegerValue(number));
  return found ? nameAnswer(found->p_name) : lookupFailure();
}

// Primitive 648. The port is the first 32-bit word, so at least 4 bytes.
Oop primServiceByPort(Oop, Oop port) {
  socketTrace(traceSocketCalls, "\ngetIPServNam");
  if (!osIsByteArrayLike(port) || byteSize(hdr(port)) < 4) return fail(pfBadArgument);
  int32_t networkOrder;
  memcpy(&networkOrder, bytesOf(hdr(port)), 4);
  servent *found = getservbyport(networkOrder, nullptr);
  return found ? nameAnswer(found->s_name) : lookupFailure();
}

Oop primOwnHostName(Oop) {
  socketTrace(traceSocketCalls, "\nprimGetHostname");
  char name[ownHostNameSpace + 1] = {};
  if (gethostname(name, ownHostNameSpace) != 0) return failWinsock();
  return orNoMemory(osString(name));
}

// A resolver failure: entry 22 when the code is the Winsock error, else an
// OS error with the Winsock error.
Oop resolverFailure(int code) {
  int error = WSAGetLastError();
  if (code == error) return osFailWithDetail(22, code);
  return osFailWithError(error);
}

Oop primAddressInfo(Oop, Oop host, Oop service, Oop hints) {
  auto lookup = [](const char *hostText, const char *serviceText, const addrinfo *hintRecord, addrinfo **results,
                   Oop *failure) {
    int r = getaddrinfo(hostText, serviceText, hintRecord, results);
    if (r != 0) *failure = resolverFailure(r);
    return r == 0;
  };
  return addressInfoPrimitive<addrinfo>(
      host, service, hints,
      {maxInfoHostBytes, maxInfoServiceBytes, socketAddressClassRegistered(), socketAddressClassX}, lookup,
      reportedPath);
}

Oop primNameInfo(Oop receiver, Oop hostBuffer, Oop serviceBuffer, Oop flags) {
  NameInfoArguments a;
  Oop failure;
  if (!nameInfoArguments(receiver, socketAddressClassRegistered(), socketAddressClassX, hostBuffer, serviceBuffer,
                         flags, &a, &failure))
    return failure;
  int r = getnameinfo((const sockaddr *)a.address.data(), (socklen_t)a.addressSize, a.host, a.hostSize, a.service,
                      a.serviceSize, a.flags);
  if (r != 0) return resolverFailure(r);
  return receiver;
}

}  // namespace

const DescriptorKindOps socketOps = {socketRead, socketWrite, socketBytesReadable};

extern "C" void initSockPrims(void) {
  socketTraceOutput = traceToConsole;
  setDescriptorKindOps(ioSocket, &socketOps);
  addCPrimitive(698, primSocketInit, 1);
  addCPrimitive(686, primSocketOpen, 3);
  addCPrimitive(671, primSocketAccept, 0);
  addCPrimitive(672, primSocketBind, 1);
  addCPrimitive(673, primSocketListen, 1);
  addCPrimitive(674, primSocketConnect, 1);
  addCPrimitive(675, primSocketReceiveFrom, 5);
  addCPrimitive(676, primSocketSendTo, 5);
  addCPrimitive(677, primSocketShutdown, 1);
  addCPrimitive(678, primSocketClose, 0);
  addCPrimitive(668, primSocketInterest, 2);
  addCPrimitive(685, primSocketInterest, 2);
  addCPrimitive(630, primSocketSetOption, 3);
  addCPrimitive(631, primSocketGetOption, 2);
  addCPrimitive(632, primSocketOwnAddress, 0);
  addCPrimitive(633, primSocketPeerAddress, 0);
  addCPrimitive(634, primSocketAtMark, 0);
  addCPrimitive(640, primHostByName, 1);
  addCPrimitive(642, primProtocolByName, 1);
  addCPrimitive(643, primServiceByName, 1);
  addCPrimitive(645, primHostByAddress, 1);
  addCPrimitive(647, primProtocolByNumber, 1);
  addCPrimitive(648, primServiceByPort, 1);
  addCPrimitive(649, primOwnHostName, 0);
  addCPrimitive(1644, primAddressInfo, 3);
  addCPrimitive(1645, primNameInfo, 3);
}

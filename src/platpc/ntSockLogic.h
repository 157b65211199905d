// The bookkeeping of the Windows sockets, kept free of system calls so that
// the Linux tests check it: the watcher groups' arrays, the mapping of
// network events to readiness and Semaphores, and the registration of
// interest (primitives 668 and 685).
//
// A watcher group is watched by one thread that waits on the group's control
// event and its sockets' events; at most 63 sockets share a group, the most
// one wait on event objects allows besides the control event. Events and
// handles are opaque pointers here (Win32 HANDLEs in the Windows build).
//
// Invariant: for 1 <= i <= count, descriptors[i]->watchIndex == i and
// descriptors[i]->event == events[i]; entries beyond count are null.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"
#include "ext/exSockArgs.h"
#include "platpc/ntDescriptor.h"

constexpr int watcherGroupSockets = 63;
constexpr int watcherGroupEvents = watcherGroupSockets + 1;

// A group's state word, written by the engine thread and the group's thread
// in strict alternation (atomically: each side spins or waits on it).
enum WatcherState : uint32_t { watcherExit = 0, watcherWatching = 1, watcherPending = 2 };

struct SocketWatcherGroup {
  SocketWatcherGroup *next;  // the list runs newest first
  void *controlSemaphore;    // the thread waits on it between rounds
  void *thread;
  uint32_t threadId;
  uint32_t state;            // WatcherState; through watcherState/setWatcherState only
  int32_t count;             // sockets, 0..63
  uint32_t pollMs;           // the thread's wait ends after this long (0: only on an event)
  void *events[watcherGroupEvents];               // [0] the control event
  IODescriptor *descriptors[watcherGroupEvents];  // [0] unused
};

// Network event bits as the system reports them.
constexpr uint32_t netRead = 0x01, netWrite = 0x02, netOob = 0x04, netAccept = 0x08, netConnect = 0x10,
                   netClose = 0x20, netAllEvents = 0x3FF;
constexpr uint32_t netReadReady = netRead | netOob | netAccept | netClose;  // 0x2d
constexpr uint32_t netWriteReady = netWrite | netConnect | netClose;      // 0x32

// The system's "would block" error: a non-blocking call found nothing to do.
constexpr uint32_t winWouldBlock = 10035;

// The system's IPv6 family and the size of its IPv6 address record.
constexpr uint16_t winIpv6Family = 23;
constexpr uint32_t winIpv6AddressBytes = 28;

inline uint32_t watcherState(const SocketWatcherGroup *g) { return __atomic_load_n(&g->state, __ATOMIC_SEQ_CST); }
inline void setWatcherState(SocketWatcherGroup *g, uint32_t s) { __atomic_store_n(&g->state, s, __ATOMIC_SEQ_CST); }

// ---- Tracing (qvtOptions bits): each socket primitive and the events
// seen, and the data flow and readiness. The text goes to the output hook
// (the debug console in the Windows build); none is written without one.
constexpr uint64_t traceSocketCalls = 0x2, traceSocketData = 0x1000000;
extern void (*socketTraceOutput)(const char *text);
void socketTrace(uint64_t bit, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- Groups.

// The first group of the list with room for another socket, or null.
SocketWatcherGroup *groupWithRoom(SocketWatcherGroup *head);
// The group whose entry at the descriptor's watchIndex is the descriptor,
// or null (also for a descriptor that is not watched).
SocketWatcherGroup *groupOfDescriptor(SocketWatcherGroup *head, const IODescriptor *d);
// Adds a descriptor with its event at the end of a group with room; the
// group must be quiet (its thread not waiting on its arrays).
void groupAppend(SocketWatcherGroup *g, IODescriptor *d, void *event);
// Takes a descriptor out of its group (quiet): the group's last socket moves
// into its place. Answers the descriptor's event, which the caller closes;
// null when the descriptor is not in the group.
void *groupRemove(SocketWatcherGroup *g, IODescriptor *d);

// ---- The handshake between the engine thread and a group's thread. The
// system's calls come as a table: Win32 events and semaphores in the Windows
// build, plain threads in the tests.
struct WatcherCalls {
  void (*waitForSocketEvents)(SocketWatcherGroup *g);  // any of events 0..count, no time-out
  void (*waitForEngine)(SocketWatcherGroup *g);        // the control semaphore, no time-out
  bool (*wakeWatcher)(SocketWatcherGroup *g);          // sets the control event
  bool (*releaseWatcher)(SocketWatcherGroup *g);       // releases the control semaphore once
  void (*raiseInputRequest)(void);
  void (*yieldThread)(void);
  void (*note)(const char *message);                   // a Note of cause platform
};
// The group's thread: in state 1 waits for its events (or pollMs), then
// moves to state 2 and raises the input request; in states 1 and 2 then waits for the
// engine; ends at state 0.
void watcherThreadBody(SocketWatcherGroup *g, const WatcherCalls &calls);
// Engine thread: answers once the group's thread has left its wait on the
// events (state 2); the arrays may then change.
void quiesceWatcher(SocketWatcherGroup *g, const WatcherCalls &calls);
// Engine thread: lets the group's thread watch again (state 1).
void rearmWatcher(SocketWatcherGroup *g, const WatcherCalls &calls);
// Engine thread, at exit: the thread ends.
void endWatcher(SocketWatcherGroup *g, const WatcherCalls &calls);

// ---- Readiness.

// Marks a descriptor ready for what the network events say and signals the
// Semaphores registered for those directions (each registration once).
void noteNetworkEvents(IODescriptor *d, uint32_t events);

// The events less a read announcement that nothing backs any more. The
// system announces a read when data comes; a receive that took the data
// before the events were read leaves the announcement with nothing to read,
// and readable would then answer the image's wait at once and its next read
// would block, which the image takes for an error. When read is the only
// reading event and the socket itself (readable, asked only then) has no
// input, it is dropped: that receive re-enabled the announcement, so the
// next data announces itself again.
uint32_t settleReadEvent(IODescriptor *d, uint32_t events, bool (*readable)(IODescriptor *d));

// What an accept tells of its listening socket: one that took a connection
// or found none (would block) is not known to be readable any more. An event
// read before the accept may have announced a connection that is gone now;
// left set, readable would answer every wait at once while nothing can be
// accepted. Any other failure (the socket does not listen, a connection was
// reset) tells nothing and changes nothing.
//
// An accept that finds none while readable is set has met such a stale
// announcement, and the system may then announce no further connection:
// Windows re-enables the event on every accept, but wine only on one that
// takes a connection, so its listener stays silent. Such a listener is
// polled (acceptPolled: its group's thread wakes every acceptPollMs and the
// engine asks the socket itself) until an accept takes a connection.
void noteAcceptOutcome(IODescriptor *d, bool accepted, uint32_t error);

// How often a group with a polled listener wakes, in milliseconds.
constexpr uint32_t acceptPollMs = 20;

// The group's pollMs as its sockets ask: acceptPollMs while any is polled.
uint32_t groupPollMs(const SocketWatcherGroup *g);

// Engine thread, while the group's thread is out of its wait: a polled
// listener that the system finds with a connection waiting is readable (its
// Semaphore signalled); pending is the system's answer, asked only for
// polled listeners that are not readable already.
void notePolledListeners(SocketWatcherGroup *g, bool (*pending)(IODescriptor *d));

// The readiness mark of traces: '+' a Semaphore given, '-' nil, '?' no slot.
char readinessMark(Oop semaphore, int32_t slot);

// Primitives 668 and 685: registers a Semaphore (or nil, to clear) for
// reading or writing on the receiver's descriptor; answers true when the
// direction is ready now (the Semaphore is then signalled at once).
extern "C" Oop primSocketInterest(Oop receiver, Oop semaphore, Oop forWrite);

// The argument checks shared with the Linux build are in ext/exSockArgs.h;
// addresses are checked there with the system's IPv6 numbers above.

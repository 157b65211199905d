// The bookkeeping of the Windows sockets (see ntSockLogic.h). Engine thread
// only: the watcher threads never touch these arrays while the engine may
// change them, and never touch the Semaphore registry.
#include "platpc/ntSockLogic.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "ext/exOsPrim.h"
#include "platpc/ntSemRegistry.h"

// ---- Tracing.

void (*socketTraceOutput)(const char *text) = nullptr;

void socketTrace(uint64_t bit, const char *format, ...) {
  // The test comes before any formatting, so a trace that is off costs little more than evaluating
  // its arguments.
  if (!(qvtOptions & bit) || !socketTraceOutput) return;
  char text[160];
  va_list args;
  va_start(args, format);
  // Text longer than 159 characters is cut, since the last byte holds the terminator.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  socketTraceOutput(text);
}

// ---- Groups.

SocketWatcherGroup *groupWithRoom(SocketWatcherGroup *head) {
  for (SocketWatcherGroup *g = head; g; g = g->next)
    if (g->count < watcherGroupSockets) return g;
  return nullptr;
}

SocketWatcherGroup *groupOfDescriptor(SocketWatcherGroup *head, const IODescriptor *d) {
  // An index of 0 means not watched; the range check also keeps the lookup below inside the
  // arrays.
  if (!d || d->watchIndex < 1 || d->watchIndex > watcherGroupSockets) return nullptr;
  // Every group numbers its sockets from 1, so the index alone names no group; the pointer
  // comparison decides.
  for (SocketWatcherGroup *g = head; g; g = g->next)
    if (d->watchIndex <= g->count && g->descriptors[d->watchIndex] == d) return g;
  return nullptr;
}

void groupAppend(SocketWatcherGroup *g, IODescriptor *d, void *event) {
  // Incrementing first puts the first socket at 1, leaving entry 0 to the control event. Nothing
  // checks for room here: with 63 sockets already, the index would be 64, past both arrays.
  int i = ++g->count;
  g->events[i] = event;
  g->descriptors[i] = d;
  d->watchIndex = i;
  d->event = event;
}

void *groupRemove(SocketWatcherGroup *g, IODescriptor *d) {
  int i = d->watchIndex;
  if (i < 1 || i > g->count || g->descriptors[i] != d) return nullptr;
  void *event = g->events[i];
  int last = g->count;
  // The wait needs events 0..count without a gap. With 5 sockets, removing number 2 moves entry 5
  // to place 2, sets that socket's watchIndex to 2, clears entry 5 and leaves a count of 4.
  if (i != last) {
    g->events[i] = g->events[last];
    g->descriptors[i] = g->descriptors[last];
    g->descriptors[i]->watchIndex = i;
  }
  g->events[last] = nullptr;
  g->descriptors[last] = nullptr;
  g->count = last - 1;
  d->watchIndex = 0;
  d->event = nullptr;
  return event;
}

// ---- The handshake.

void watcherThreadBody(SocketWatcherGroup *g, const WatcherCalls &calls) {
  for (;;) {
    uint32_t state = watcherState(g);
    if (state == watcherExit) return;
    if (state == watcherWatching) {
      calls.waitForSocketEvents(g);
      // The state changes before the request is raised, so the engine finds the group pending when
      // it serves the request.
      setWatcherState(g, watcherPending);
      calls.raiseInputRequest();
    }
    // A thread released while still pending comes back here without raising a second request.
    calls.waitForEngine(g);
  }
}

void quiesceWatcher(SocketWatcherGroup *g, const WatcherCalls &calls) {
  // Waking is repeated because the state changes only once the thread has run. A group already
  // pending is left at once, its control event untouched.
  while (watcherState(g) == watcherWatching) {
    if (!calls.wakeWatcher(g)) calls.note("couldn't WSASetEvent a socket state event[0]");
    calls.yieldThread();
  }
}

void rearmWatcher(SocketWatcherGroup *g, const WatcherCalls &calls) {
  // The state must precede the release: a thread released first could still read pending, use up
  // the release and wait again without watching.
  setWatcherState(g, watcherWatching);
  if (!calls.releaseWatcher(g)) calls.note("couldn't signal a socket state semaphore");
}

void endWatcher(SocketWatcherGroup *g, const WatcherCalls &calls) {
  // The group must be quiet: a thread still in its event wait would overwrite this state with
  // pending on its way out.
  setWatcherState(g, watcherExit);
  calls.releaseWatcher(g);
}

// ---- Readiness.

void noteNetworkEvents(IODescriptor *d, uint32_t events) {
  // Close belongs to both masks, so 0x20 alone marks both directions ready and signals both
  // Semaphores.
  if (events & netReadReady) {
    d->readable = 1;
    socketTrace(traceSocketData, "R");
    if (events & netClose) {
      d->peerClosed = 1;
      socketTrace(traceSocketData, "K");
    }
    signalSemaphoreAt(d->readSemaphore);
  }
  if (events & netWriteReady) {
    d->writable = 1;
    socketTrace(traceSocketData, "W");
    signalSemaphoreAt(d->writeSemaphore);
  }
}

uint32_t settleReadEvent(IODescriptor *d, uint32_t events, bool (*readable)(IODescriptor *d)) {
  // Events 0x03 (read and write) mask to 0x01, so the socket is asked; 0x21 (read and close) stays
  // 0x21 and is kept unasked.
  if ((events & netReadReady) != netRead || readable(d)) return events;
  socketTrace(traceSocketData, "S");
  // Only the read bit goes: 0x03 becomes 0x02, and the write is still reported.
  return events & ~netRead;
}

void noteAcceptOutcome(IODescriptor *d, bool accepted, uint32_t error) {
  if (accepted) {
    d->acceptPolled = 0;  // the system announces the next connection again
    d->readable = 0;
  } else if (error == winWouldBlock) {
    // Tested before readable is cleared: finding no connection while readable was not set is
    // ordinary and starts no polling.
    if (d->readable) d->acceptPolled = 1;
    d->readable = 0;
  }
}

uint32_t groupPollMs(const SocketWatcherGroup *g) {
  for (int i = 1; i <= g->count; i++)
    if (g->descriptors[i]->acceptPolled) return acceptPollMs;
  return 0;
}

void notePolledListeners(SocketWatcherGroup *g, bool (*pending)(IODescriptor *d)) {
  for (int i = 1; i <= g->count; i++) {
    IODescriptor *d = g->descriptors[i];
    // This sets readable, so the listener is not asked again until an accept clears it.
    if (d->acceptPolled && !d->readable && pending(d)) noteNetworkEvents(d, netAccept);
  }
}

char readinessMark(Oop semaphore, int32_t slot) {
  // Tested first, so a missing slot shows as '?' even when the Semaphore is nil.
  if (slot == 0) return '?';
  return semaphore == nilOop() ? '-' : '+';
}

Oop primSocketInterest(Oop receiver, Oop semaphore, Oop forWrite) {
  if (forWrite != trueOop() && forWrite != falseOop()) return fail(pfBadArgument);
  if (semaphore != nilOop() && !isSemaphore(semaphore)) return fail(pfBadArgument);
  Oop handle = osSlotOf(receiver, 1);
  IODescriptor *d = handle ? descriptorOfHandle(handle) : nullptr;
  if (!d) return fail(pfBadArgument);
  // A descriptor of another kind answers false with nothing registered.
  if (d->kind != ioSocket) return falseOop();
  bool write = forWrite == trueOop();
  int32_t slot = write ? d->writeSemaphore : d->readSemaphore;
  if (slot < 0) return fail(pfNoMemory);
  char direction = write ? 'w' : 'r', mark = readinessMark(semaphore, slot);
  socketTrace(traceSocketCalls, "%c(%c,%x)", direction, mark, (unsigned)d->handle);
  socketTrace(traceSocketData, "%c%c", direction, mark);
  // Stored before readiness is tested, because the signal below goes through the slot and must
  // reach the new Semaphore.
  int32_t stored = semaphore == nilOop() ? clearSemaphoreAt(slot) : setSemaphoreAt(semaphore, slot);
  if (stored < 0) socketTrace(traceSocketData, "iRegistryXerror");  // the slot is not the descriptor's any more
  // A closed peer keeps reading ready even when readable has been cleared.
  bool ready = write ? d->writable : (d->readable || d->peerClosed);
  if (!ready) return falseOop();
  if (!write && !d->readable) socketTrace(traceSocketData, "F");  // ready only because the peer closed
  // With nil the call only clears the registration and reports readiness; there is nobody to
  // signal.
  if (semaphore != nilOop()) {
    socketTrace(traceSocketData, "!");
    signalSemaphoreAt(slot);
  } else {
    socketTrace(traceSocketData, "P");
  }
  return trueOop();
}

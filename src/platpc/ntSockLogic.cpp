// The bookkeeping of the Windows sockets (see ntSockLogic.h). Engine thread
// only: the watcher threads never touch these arrays while the engine may
// change them, and never touch the Semaphore registry.
#include "platpc/ntSockLogic.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ext/exConvert.h"
#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/unxOsPrim.h"
#include "platpc/ntSemRegistry.h"

static const char thisFile[] = "src/platpc/ntSockLogic";

// ---- Tracing.

void (*socketTraceOutput)(const char *text) = nullptr;

void socketTrace(uint64_t bit, const char *format, ...) {
  if (!(qvtOptions & bit) || !socketTraceOutput) return;
  char text[160];
  va_list args;
  va_start(args, format);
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
  if (!d || d->watchIndex < 1 || d->watchIndex > watcherGroupSockets) return nullptr;
  for (SocketWatcherGroup *g = head; g; g = g->next)
    if (d->watchIndex <= g->count && g->descriptors[d->watchIndex] == d) return g;
  return nullptr;
}

void groupAppend(SocketWatcherGroup *g, IODescriptor *d, void *event) {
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

// ---- Readiness.

void noteNetworkEvents(IODescriptor *d, uint32_t events) {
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

char readinessMark(Oop semaphore, int32_t slot) {
  if (slot == 0) return '?';
  return semaphore == nilOop() ? '-' : '+';
}

Oop primSocketInterest(Oop receiver, Oop semaphore, Oop forWrite) {
  if (forWrite != trueOop() && forWrite != falseOop()) return osFail(pfBadArgument, 2);
  if (semaphore != nilOop() && !isSemaphore(semaphore)) return osFail(pfBadArgument, 2);
  Oop handle = osSlotOf(receiver, 1);
  IODescriptor *d = handle ? descriptorOfHandle(handle) : nullptr;
  if (!d) return osFail(pfBadArgument, 2);
  if (d->kind != ioSocket) return falseOop();
  bool write = forWrite == trueOop();
  int32_t slot = write ? d->writeSemaphore : d->readSemaphore;
  if (slot < 0) return osFail(pfNoMemory, 2);
  char direction = write ? 'w' : 'r', mark = readinessMark(semaphore, slot);
  socketTrace(traceSocketCalls, "%c(%c,%x)", direction, mark, (unsigned)d->handle);
  socketTrace(traceSocketData, "%c%c", direction, mark);
  if (semaphore == nilOop()) clearSemaphoreAt(slot);
  else setSemaphoreAt(semaphore, slot);
  bool ready = write ? d->writable : (d->readable || d->peerClosed);
  if (!ready) return falseOop();
  if (!write && !d->readable) socketTrace(traceSocketData, "F");  // ready only because the peer closed
  if (semaphore != nilOop()) {
    socketTrace(traceSocketData, "!");
    signalSemaphoreAt(slot);
  } else {
    socketTrace(traceSocketData, "P");
  }
  return trueOop();
}

// ---- Argument checks.

bool socketAddressArgument(Oop address, const uint8_t **bytes, uint32_t *size) {
  if (!osIsBytes(address)) return false;
  const uint8_t *b = bytesOf(hdr(address));
  uint32_t n = byteSize(hdr(address));
  if (n >= 2) {
    uint16_t family;
    memcpy(&family, b, 2);
    if (family == winIpv6Family && n < winIpv6AddressBytes) return false;
  }
  *bytes = b;
  *size = n;
  return true;
}

bool socketBufferRange(Oop buffer, Oop start, Oop count, uint8_t **bytes, uint32_t *n) {
  if (!osIsBytes(buffer) || !isSmallInteger(start) || !isSmallInteger(count)) return false;
  int32_t s = smallIntegerValue(start), c = smallIntegerValue(count);
  if (s < 1 || c < 0 || (int64_t)s + c - 1 > (int64_t)byteSize(hdr(buffer))) return false;
  *bytes = bytesOf(hdr(buffer)) + (s - 1);
  *n = (uint32_t)c;
  return true;
}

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
  for (int i = 0; i < 4; i++) {
    if (slots[i] == nilOop()) values[i] = 0;
    else if (isSmallInteger(slots[i])) values[i] = smallIntegerValue(slots[i]);
    else return false;
  }
  *given = true;
  return true;
}

Oop newBytesOf(Oop cls, const void *bytes, uint32_t length) {
  ObjectHeader *h = allocZeroedBytes(cls, length, flagsBytes);
  if (!h) return 0;
  if (length) memcpy(bytesOf(h), bytes, length);
  return oopOf(h);
}

Oop addressInfoResult(const int32_t numbers[4], const char *canonicalName, const void *address,
                      uint32_t addressLength, Oop socketAddressClass) {
  Oop element = osNewArray(7);
  if (!element) return 0;
  Oop name = nilOop();
  if (canonicalName && !(name = osString(canonicalName))) return 0;
  Oop bytes = newBytesOf(socketAddressClass, address, addressLength);
  if (!bytes) return 0;
  ObjectHeader *e = hdr(element);  // read after the allocations: they may move it
  for (int i = 0; i < 4; i++) slotsOf(e)[i] = smallIntegerOop(numbers[i]);
  slotsOf(e)[4] = smallIntegerOop((int32_t)addressLength);
  storeSlot(e, 5, name, thisFile, __LINE__);
  storeSlot(e, 6, bytes, thisFile, __LINE__);
  return element;
}

// The Windows sockets' bookkeeping on the real object memory: watcher
// groups filling, spilling into a second group and closing gaps, network
// events turned into readiness and signals, the registration of interest
// (primitives 668/685) and the socket primitives' argument checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ext/exConvert.h"
#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "platpc/ntSemRegistry.h"
#include "platpc/ntSockLogic.h"
#include "servicesFixture.h"

namespace {

constexpr uint32_t interestPrim = 668;

using Bytes = std::vector<uint8_t>;

Oop byteArray(const Bytes &bytes) {
  ObjectHeader *h = allocZeroedBytes(sysOop(byteArrayClassX), (uint32_t)bytes.size(), flagsBytes);
  if (!bytes.empty()) memcpy(bytesOf(h), bytes.data(), bytes.size());
  return oopOf(h);
}
Bytes contents(Oop o) { return Bytes(bytesOf(hdr(o)), bytesOf(hdr(o)) + byteSize(hdr(o))); }

class NtSockTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    semaphoreRegistryX = -1;
    ASSERT_EQ(initSemaphoreRegistry(), 1);
    saved = *getPrimEntry(interestPrim);
    addCPrimitive(interestPrim, primSocketInterest, 2);
  }
  void TearDown() override {
    addCPrimitive(interestPrim, saved.function, saved.numArgs);
    for (IODescriptor *d : made) freeIODescriptor(d);
    for (SocketWatcherGroup *g : groups) delete g;
    semaphoreRegistryX = -1;
    qvtOptions = 0;
    socketTraceOutput = nullptr;
    ServicesTest::TearDown();
  }

  IODescriptor *descriptor(int kind = ioSocket) {
    IODescriptor *d = newIODescriptor(kind);
    EXPECT_NE(d, nullptr);
    made.push_back(d);
    return d;
  }
  // A file or socket object: {name, DescriptorHandle}.
  Oop ioObject(IODescriptor *d) {
    Oop handle = newDescriptorHandle(d);
    Oop o = newArray(2);
    slotsOf(hdr(o))[1] = handle;
    return o;
  }
  PrimOutcome interest(Oop receiver, Oop semaphore, Oop forWrite) {
    return callPrimitive(interestPrim, receiver, {semaphore, forWrite});
  }
  Oop semaphoreAt(int32_t index) { return slotsOf(hdr(sysOop(semaphoreRegistryX)))[index]; }

  // What the Windows watchSocket does with the list: the first group with
  // room, else a new one at the head.
  SocketWatcherGroup *watch(IODescriptor *d, void *event) {
    SocketWatcherGroup *g = groupWithRoom(head);
    if (!g) {
      g = new SocketWatcherGroup{};
      g->next = head;
      head = g;
      groups.push_back(g);
    }
    groupAppend(g, d, event);
    return g;
  }
  static void *eventOf(int i) { return (void *)(uintptr_t)(0x1000 + i); }
  static void expectConsistent(SocketWatcherGroup *g) {
    for (int i = 1; i <= g->count; i++) {
      ASSERT_NE(g->descriptors[i], nullptr);
      EXPECT_EQ(g->descriptors[i]->watchIndex, i);
      EXPECT_EQ(g->descriptors[i]->event, g->events[i]);
    }
    for (int i = g->count + 1; i < watcherGroupEvents; i++) EXPECT_EQ(g->descriptors[i], nullptr);
  }

  PrimEntry saved;
  std::vector<IODescriptor *> made;
  std::vector<SocketWatcherGroup *> groups;
  SocketWatcherGroup *head = nullptr;
};

TEST_F(NtSockTest, TheSixtyFourthSocketStartsASecondGroupAndGapsAreClosedFromTheEnd) {
  std::vector<IODescriptor *> sockets;
  for (int i = 0; i < watcherGroupSockets + 1; i++) {
    sockets.push_back(descriptor());
    watch(sockets.back(), eventOf(i));
  }
  ASSERT_EQ(groups.size(), 2u);
  SocketWatcherGroup *first = groups[0], *second = groups[1];
  EXPECT_EQ(head, second);  // newest first
  EXPECT_EQ(first->count, 63);
  EXPECT_EQ(second->count, 1);
  EXPECT_EQ(sockets[63]->watchIndex, 1);
  EXPECT_EQ(groupOfDescriptor(head, sockets[63]), second);
  EXPECT_EQ(groupOfDescriptor(head, sockets[10]), first);

  // Closing one in the middle moves the group's last socket into its place.
  IODescriptor *middle = sockets[10], *last = sockets[62];
  EXPECT_EQ(groupRemove(first, middle), eventOf(10));
  EXPECT_EQ(first->count, 62);
  EXPECT_EQ(last->watchIndex, 11);
  EXPECT_EQ(first->events[11], eventOf(62));
  EXPECT_EQ(middle->watchIndex, 0);
  EXPECT_EQ(middle->event, nullptr);
  expectConsistent(first);
  EXPECT_EQ(groupOfDescriptor(head, middle), nullptr);
  EXPECT_EQ(groupRemove(first, middle), nullptr);  // not twice

  // The freed room is taken before the newer group's: the first group with
  // room in the list is the newest, which still has room.
  IODescriptor *next = descriptor();
  EXPECT_EQ(watch(next, eventOf(99)), second);
  // Removing the last socket of a group moves nothing; an empty group stays.
  EXPECT_EQ(groupRemove(second, next), eventOf(99));
  EXPECT_EQ(groupRemove(second, sockets[63]), eventOf(63));
  EXPECT_EQ(second->count, 0);
  expectConsistent(second);
  EXPECT_EQ(groupWithRoom(head), second);
}

TEST_F(NtSockTest, AStaleOrForgedWatchIndexFindsNoGroup) {
  IODescriptor *a = descriptor(), *b = descriptor();
  SocketWatcherGroup *g = watch(a, eventOf(1));
  EXPECT_EQ(groupOfDescriptor(head, b), nullptr);  // never watched
  b->watchIndex = 1;                                // claims a's place
  EXPECT_EQ(groupOfDescriptor(head, b), nullptr);
  EXPECT_EQ(groupRemove(g, b), nullptr);
  for (int bad : {-1, 64, 2}) {
    a->watchIndex = bad;
    EXPECT_EQ(groupOfDescriptor(head, a), nullptr) << bad;
  }
  a->watchIndex = 1;
  EXPECT_EQ(groupOfDescriptor(head, a), g);
  EXPECT_EQ(g->count, 1);
}

TEST_F(NtSockTest, NetworkEventsMarkReadinessAndSignalEachRegistrationOnce) {
  struct Case {
    uint32_t events;
    bool readable, peerClosed, writable;
  } cases[] = {
      {netRead, true, false, false},   {netOob, true, false, false},    {netAccept, true, false, false},
      {netClose, true, true, true},    {netWrite, false, false, true},  {netConnect, false, false, true},
      {0x40, false, false, false},     {netRead | netWrite, true, false, true},
  };
  for (const Case &c : cases) {
    IODescriptor *d = descriptor();
    Oop reading = newSemaphore(), writing = newSemaphore();
    setSemaphoreAt(reading, d->readSemaphore);
    setSemaphoreAt(writing, d->writeSemaphore);
    noteNetworkEvents(d, c.events);
    noteNetworkEvents(d, c.events);  // a second round finds the slots empty
    SCOPED_TRACE(c.events);
    EXPECT_EQ(d->readable, c.readable);
    EXPECT_EQ(d->peerClosed, c.peerClosed);
    EXPECT_EQ(d->writable, c.writable);
    EXPECT_EQ(excessSignals(reading), c.readable ? 1 : 0);
    EXPECT_EQ(excessSignals(writing), c.writable ? 1 : 0);
    EXPECT_EQ(semaphoreAt(d->readSemaphore), c.readable ? nilOop() : reading);
  }
}

// The socket's own answer to "has it input?", for settleReadEvent.
static bool socketHasInput;
static int inputAsked;
static bool fakeHasInput(IODescriptor *) {
  inputAsked++;
  return socketHasInput;
}

TEST_F(NtSockTest, AReadAnnouncementThatNothingBacksIsDropped) {
  struct Case {
    uint32_t events;
    bool hasInput, asked, readable, writable;
  } cases[] = {
      {netRead, false, true, false, false},
      {netRead, true, true, true, false},
      {netRead | netWrite, false, true, false, true},
      {netRead | netClose, false, false, true, true},  // the end is input
      {netRead | netOob, false, false, true, false},
      {netAccept, false, false, true, false},  // listeners: noteAcceptOutcome's business
      {netWrite, false, false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.events);
    IODescriptor *d = descriptor();
    Oop reading = newSemaphore();
    setSemaphoreAt(reading, d->readSemaphore);
    socketHasInput = c.hasInput;
    inputAsked = 0;
    noteNetworkEvents(d, settleReadEvent(d, c.events, fakeHasInput));
    EXPECT_EQ(inputAsked, c.asked ? 1 : 0);
    EXPECT_EQ(d->readable, c.readable);
    EXPECT_EQ(d->writable, c.writable);
    EXPECT_EQ(excessSignals(reading), c.readable ? 1 : 0);
  }

  // The whole story: data announced, taken by a read before the events were
  // read; the late announcement must not make the next wait answer at once.
  IODescriptor *d = descriptor();
  Oop io = ioObject(d);
  d->readable = 0;  // the read took the data
  socketHasInput = false;
  noteNetworkEvents(d, settleReadEvent(d, netRead, fakeHasInput));
  Oop waiting = newSemaphore();
  EXPECT_EQ(interest(io, waiting, falseOop()).value, falseOop());
  EXPECT_EQ(excessSignals(waiting), 0);
  socketHasInput = true;  // the next data, announced again
  noteNetworkEvents(d, settleReadEvent(d, netRead, fakeHasInput));
  EXPECT_EQ(excessSignals(waiting), 1);
}

TEST_F(NtSockTest, InterestAfterDataArrivedSignalsAtOnceUntilAReadClearsIt) {
  IODescriptor *d = descriptor();
  Oop io = ioObject(d);
  noteNetworkEvents(d, netRead);
  Oop first = newSemaphore(), second = newSemaphore();
  PrimOutcome out = interest(io, first, falseOop());
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(out.value, trueOop());
  EXPECT_EQ(excessSignals(first), 1);
  EXPECT_EQ(semaphoreAt(d->readSemaphore), nilOop());  // signalling empties the slot
  EXPECT_EQ(interest(io, second, falseOop()).value, trueOop());  // still readable
  EXPECT_EQ(excessSignals(second), 1);

  // A read clears readable: the Semaphore now waits for the next event.
  d->readable = 0;
  Oop waiting = newSemaphore();
  EXPECT_EQ(interest(io, waiting, falseOop()).value, falseOop());
  EXPECT_EQ(excessSignals(waiting), 0);
  EXPECT_EQ(semaphoreAt(d->readSemaphore), waiting);
  noteNetworkEvents(d, netRead);
  EXPECT_EQ(excessSignals(waiting), 1);

  // nil clears the slot and signals nothing, but still tells readiness.
  d->readable = 0;
  setSemaphoreAt(waiting, d->readSemaphore);
  EXPECT_EQ(interest(io, nilOop(), falseOop()).value, falseOop());
  EXPECT_EQ(semaphoreAt(d->readSemaphore), nilOop());
  d->readable = 1;
  EXPECT_EQ(interest(io, nilOop(), falseOop()).value, trueOop());
  EXPECT_EQ(excessSignals(waiting), 1);
}

TEST_F(NtSockTest, APeerThatClosedKeepsTheSocketReadableAndWritingIsSeparate) {
  IODescriptor *d = descriptor();
  Oop io = ioObject(d);
  noteNetworkEvents(d, netClose);
  d->readable = 0;  // consumed by a read of 0 bytes
  for (int i = 0; i < 2; i++) {
    Oop s = newSemaphore();
    EXPECT_EQ(interest(io, s, falseOop()).value, trueOop());
    EXPECT_EQ(excessSignals(s), 1);
  }
  IODescriptor *w = descriptor();
  Oop wio = ioObject(w);
  noteNetworkEvents(w, netRead);
  Oop s = newSemaphore();
  EXPECT_EQ(interest(wio, s, trueOop()).value, falseOop());  // readable is not writable
  EXPECT_EQ(semaphoreAt(w->writeSemaphore), s);
  noteNetworkEvents(w, netConnect);
  EXPECT_EQ(excessSignals(s), 1);
  EXPECT_EQ(interest(wio, newSemaphore(), trueOop()).value, trueOop());
}

// An accept consumes what an earlier event announced: a listener whose
// connection was taken (or is gone) must make the next wait wait, or an
// accept loop would find it ready for ever and starve every process of its
// priority. An accept that finds nothing after an announcement met a stale
// one, after which wine announces nothing more: the listener is polled.
TEST_F(NtSockTest, AnAcceptThatFindsNoConnectionLeavesTheNextWaitWaiting) {
  constexpr uint32_t notListening = 10022, resetBeforeAccept = 10054;
  struct Case {
    bool announced, accepted;
    uint32_t error;
    bool stillReady, polled;
  } cases[] = {
      {true, true, 0, false, false},
      {true, false, winWouldBlock, false, true},   // a stale announcement
      {false, false, winWouldBlock, false, false}, // none: the next one comes as an event
      {true, false, notListening, true, false},    // tells nothing of the socket's input
      {true, false, resetBeforeAccept, true, false},  // others may wait: the next accept tells
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.announced << " " << c.accepted << " " << c.error);
    IODescriptor *listener = descriptor();
    Oop io = ioObject(listener);
    if (c.announced) noteNetworkEvents(listener, netAccept);
    noteAcceptOutcome(listener, c.accepted, c.error);
    EXPECT_EQ(listener->acceptPolled, c.polled);
    Oop waiting = newSemaphore();
    EXPECT_EQ(interest(io, waiting, falseOop()).value, c.stillReady ? trueOop() : falseOop());
    EXPECT_EQ(excessSignals(waiting), c.stillReady ? 1 : 0);
    if (c.stillReady) continue;
    EXPECT_EQ(semaphoreAt(listener->readSemaphore), waiting);
    noteNetworkEvents(listener, netAccept);  // the next connection
    EXPECT_EQ(excessSignals(waiting), 1);
  }
}

TEST_F(NtSockTest, APolledListenerWakesItsWaiterWhenTheSocketHasAConnection) {
  IODescriptor *listener = descriptor(), *other = descriptor();
  SocketWatcherGroup *g = watch(other, eventOf(1));
  watch(listener, eventOf(2));
  Oop io = ioObject(listener);
  EXPECT_EQ(groupPollMs(g), 0u);  // events alone wake the thread

  noteNetworkEvents(listener, netAccept);
  noteAcceptOutcome(listener, false, winWouldBlock);
  EXPECT_EQ(groupPollMs(g), acceptPollMs);
  Oop waiting = newSemaphore();
  EXPECT_EQ(interest(io, waiting, falseOop()).value, falseOop());

  static std::vector<IODescriptor *> asked;
  static bool waitingConnection;
  asked.clear();
  waitingConnection = false;
  auto pending = [](IODescriptor *d) {
    asked.push_back(d);
    return waitingConnection;
  };
  notePolledListeners(g, pending);  // nothing yet: the Semaphore waits on
  EXPECT_EQ(excessSignals(waiting), 0);
  waitingConnection = true;
  notePolledListeners(g, pending);
  EXPECT_EQ(excessSignals(waiting), 1);
  EXPECT_EQ(listener->readable, 1);
  notePolledListeners(g, pending);  // readable already: not asked again
  EXPECT_EQ(asked, (std::vector<IODescriptor *>{listener, listener}));

  // An accept that takes the connection ends the polling.
  noteAcceptOutcome(listener, true, 0);
  EXPECT_EQ(listener->acceptPolled, 0);
  EXPECT_EQ(groupPollMs(g), 0u);
}

TEST_F(NtSockTest, InterestRefusesBadArgumentsAndFilesAreNeverReady) {
  IODescriptor *file = descriptor(ioFile);
  EXPECT_EQ(interest(ioObject(file), newSemaphore(), falseOop()).value, falseOop());

  IODescriptor *d = descriptor();
  Oop io = ioObject(d);
  Oop closed = ioObject(d);
  clearDescriptorHandle(slotsOf(hdr(closed))[1]);
  struct Case {
    Oop receiver, semaphore, flag;
  } bad[] = {
      {io, newSemaphore(), nilOop()},        {io, newSemaphore(), smi(1)},
      {io, string("not a semaphore"), falseOop()}, {io, smi(3), falseOop()},
      {closed, newSemaphore(), falseOop()},  {smi(4), newSemaphore(), falseOop()},
      {newArray(1), newSemaphore(), falseOop()},
  };
  for (const Case &c : bad) {
    PrimOutcome out = interest(c.receiver, c.semaphore, c.flag);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.value, failure(pfBadArgument));
  }
  // A subclass of Semaphore is a Semaphore.
  Oop subclass = bootMakeClass("TestSemaphore", sysOop(semaphoreClassX), 0);
  EXPECT_FALSE(interest(io, newSemaphore(subclass), falseOop()).failed);
  // A descriptor without a slot.
  freeSemaphoreIndex(d->readSemaphore);
  d->readSemaphore = -1;
  EXPECT_EQ(interest(io, newSemaphore(), falseOop()).value, failure(pfNoMemory));
}

TEST_F(NtSockTest, TracesNameTheDirectionAndTheMark) {
  std::string seen;
  static std::string *sink;
  sink = &seen;
  socketTraceOutput = [](const char *text) { *sink += text; };
  IODescriptor *d = descriptor();
  d->handle = 0x2a;
  Oop io = ioObject(d);
  interest(io, newSemaphore(), falseOop());
  EXPECT_EQ(seen, "");  // tracing off
  qvtOptions = traceSocketCalls | traceSocketData;
  noteNetworkEvents(d, netClose);
  d->readable = 0;
  interest(io, newSemaphore(), falseOop());
  interest(io, nilOop(), trueOop());
  EXPECT_EQ(seen, "RKWr(+,2a)r+F!w(-,2a)w-P");
  EXPECT_EQ(readinessMark(nilOop(), 0), '?');
}

// ---- Argument checks.

Bytes addressBytes(uint16_t family, uint32_t size) {
  Bytes b(size);
  if (size >= 2) memcpy(b.data(), &family, 2);
  return b;
}

TEST_F(NtSockTest, AddressesBuffersOptionsAndHints) {
  struct AddressCase {
    Oop address;
    bool accepted;
  } addresses[] = {
      {byteArray(addressBytes(2, 16)), true},
      {byteArray(addressBytes(winIpv6Family, 28)), true},
      {byteArray(addressBytes(winIpv6Family, 27)), false},
      {byteArray(addressBytes(winIpv6Family, 1)), true},  // too short to have a family
      {newArray(16), false},
      {smi(2), false},
      {nilOop(), false},
  };
  for (const AddressCase &c : addresses) {
    const uint8_t *bytes = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(socketAddressArgument(c.address, winIpv6Family, winIpv6AddressBytes, &bytes, &size), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(size, byteSize(hdr(c.address)));
    }
  }

  Oop buffer = byteArray(Bytes(10));
  struct RangeCase {
    Oop buffer, start, count;
    bool accepted;
  } ranges[] = {
      {buffer, smi(1), smi(10), true}, {buffer, smi(10), smi(1), true}, {buffer, smi(11), smi(0), true},
      {buffer, smi(10), smi(2), false}, {buffer, smi(0), smi(1), false}, {buffer, smi(1), smi(-1), false},
      {buffer, smi(1), nilOop(), false}, {newArray(10), smi(1), smi(1), false},
      {buffer, smi(0x3FFFFFFF), smi(0x3FFFFFFF), false},
  };
  for (const RangeCase &c : ranges) {
    uint8_t *bytes;
    uint32_t n;
    EXPECT_EQ(socketBufferRange(c.buffer, c.start, c.count, &bytes, &n), c.accepted)
        << smallIntegerValue(c.start) << " " << (isSmallInteger(c.count) ? smallIntegerValue(c.count) : -99);
  }
  uint8_t *at;
  uint32_t n;
  ASSERT_TRUE(socketBufferRange(buffer, smi(4), smi(3), &at, &n));
  EXPECT_EQ(at, bytesOf(hdr(buffer)) + 3);
  EXPECT_EQ(n, 3u);

  int32_t number = 0;
  const void *bytes;
  uint32_t length;
  ASSERT_TRUE(socketOptionValue(smi(-7), &number, &bytes, &length));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(*(const int32_t *)bytes, -7);
  ASSERT_TRUE(socketOptionValue(nilOop(), &number, &bytes, &length));
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(length, 0u);
  Oop value = byteArray({1, 2, 3});
  ASSERT_TRUE(socketOptionValue(value, &number, &bytes, &length));
  EXPECT_EQ(length, 3u);
  EXPECT_FALSE(socketOptionValue(string("abc"), &number, &bytes, &length));
  EXPECT_FALSE(socketOptionValue(trueOop(), &number, &bytes, &length));

  int32_t hints[4];
  bool given = true;
  EXPECT_TRUE(addressInfoHints(nilOop(), hints, &given));
  EXPECT_FALSE(given);
  Oop seven = newArray(7);
  for (int i = 0; i < 7; i++) slotsOf(hdr(seven))[i] = i == 1 ? smi(2) : i == 2 ? smi(1) : nilOop();
  slotsOf(hdr(seven))[5] = string("ignored");
  ASSERT_TRUE(addressInfoHints(seven, hints, &given));
  EXPECT_TRUE(given);
  EXPECT_EQ(std::vector<int32_t>(hints, hints + 4), (std::vector<int32_t>{0, 2, 1, 0}));
  slotsOf(hdr(seven))[3] = string("tcp");
  EXPECT_FALSE(addressInfoHints(seven, hints, &given));
  EXPECT_FALSE(addressInfoHints(newArray(6), hints, &given));
  EXPECT_FALSE(addressInfoHints(smi(0), hints, &given));
}

TEST_F(NtSockTest, AnAddressInformationResultIsASevenSlotArray) {
  Oop addressClass = bootMakeClass("SocketAddress", sysOop(byteArrayClassX), cfIndexable);
  int32_t numbers[4] = {2, 2, 1, 6};
  Bytes address = addressBytes(2, 16);
  address[2] = 0x1f;
  Oop result = addressInfoResult(numbers, "example", address.data(), 16, addressClass);
  ASSERT_NE(result, 0u);
  ASSERT_EQ(slotCount(hdr(result)), 7u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(slotsOf(hdr(result))[i], smi(numbers[i]));
  EXPECT_EQ(slotsOf(hdr(result))[4], smi(16));
  EXPECT_EQ(textOf(slotsOf(hdr(result))[5]), "example");
  Oop bytes = slotsOf(hdr(result))[6];
  EXPECT_EQ(classOf(bytes), addressClass);
  EXPECT_EQ(contents(bytes), address);
  Oop unnamed = addressInfoResult(numbers, nullptr, address.data(), 16, addressClass);
  EXPECT_EQ(slotsOf(hdr(unnamed))[5], nilOop());
}

}  // namespace

// ---- The handshake between the engine thread and a watcher thread, with
// plain threads standing for the Win32 events and semaphore.

#include <condition_variable>
#include <mutex>

#include "otherThread.h"

namespace {

// The group's system objects: the control event and the sockets' events
// (manual reset: they stay set until read), and the control semaphore.
struct FakeWatcherSystem {
  std::mutex lock;
  std::condition_variable changed;
  bool controlEvent = false, socketEvent = false;
  int semaphoreCount = 0;
  int inputRequests = 0;
  bool watcherWaitingOnEvents = false;
  bool engineChangingArrays = false;
  int waitsWhileChanging = 0;  // the fault this protocol rules out
} fake;

void fakeWaitForSocketEvents(SocketWatcherGroup *) {
  std::unique_lock<std::mutex> held(fake.lock);
  if (fake.engineChangingArrays) fake.waitsWhileChanging++;
  fake.watcherWaitingOnEvents = true;
  fake.changed.wait(held, [] { return fake.controlEvent || fake.socketEvent; });
  // Leaving the wait takes a while, as a system call's return does: an
  // engine that does not wait for the report would see the thread inside.
  held.unlock();
  for (int i = 0; i < 100; i++) std::this_thread::yield();
  held.lock();
  fake.watcherWaitingOnEvents = false;
}
void fakeWaitForEngine(SocketWatcherGroup *) {
  std::unique_lock<std::mutex> held(fake.lock);
  fake.changed.wait(held, [] { return fake.semaphoreCount > 0; });
  fake.semaphoreCount--;
}
bool fakeWake(SocketWatcherGroup *) {
  std::lock_guard<std::mutex> held(fake.lock);
  fake.controlEvent = true;
  fake.changed.notify_all();
  return true;
}
bool fakeRelease(SocketWatcherGroup *) {
  std::lock_guard<std::mutex> held(fake.lock);
  fake.semaphoreCount++;
  fake.changed.notify_all();
  return true;
}
void fakeRaiseInput() {
  std::lock_guard<std::mutex> held(fake.lock);
  fake.inputRequests++;
  fake.changed.notify_all();
}
void fakeYield() { std::this_thread::yield(); }
void fakeNote(const char *) {}

const WatcherCalls fakeCalls = {fakeWaitForSocketEvents, fakeWaitForEngine, fakeWake, fakeRelease,
                                fakeRaiseInput,          fakeYield,         fakeNote};

// Waits (generously, only against a hang) until the condition holds.
template <typename Condition>
bool awaitFake(Condition condition) {
  std::unique_lock<std::mutex> held(fake.lock);
  return fake.changed.wait_for(held, std::chrono::seconds(60), condition);
}

// What processSocketEvents does once the thread has reported: read (and so
// reset) the events, then re-arm.
void serveGroup(SocketWatcherGroup *g) {
  {
    std::lock_guard<std::mutex> held(fake.lock);
    fake.controlEvent = fake.socketEvent = false;
  }
  rearmWatcher(g, fakeCalls);
}

std::string handshakeCheck() {
  SocketWatcherGroup group{};
  SocketWatcherGroup *g = &group;
  setWatcherState(g, watcherPending);  // a new group waits for the engine
  OtherThread watcher([g] { watcherThreadBody(g, fakeCalls); });
  rearmWatcher(g, fakeCalls);

  // A socket event wakes the engine once and leaves the thread waiting.
  {
    std::lock_guard<std::mutex> held(fake.lock);
    fake.socketEvent = true;
    fake.changed.notify_all();
  }
  if (!awaitFake([] { return fake.inputRequests == 1; })) return "no input request after a socket event";
  if (watcherState(g) != watcherPending) return "the thread did not report its events";
  serveGroup(g);

  // Groups change many times while the thread watches: every change happens
  // while the thread is out of its wait, and it watches again afterwards.
  for (int round = 0; round < 300; round++) {
    quiesceWatcher(g, fakeCalls);
    {
      std::lock_guard<std::mutex> held(fake.lock);
      if (fake.watcherWaitingOnEvents) return "quiesced while the thread waited on the events";
      if (watcherState(g) != watcherPending) return "quiesced before the thread reported";
      fake.engineChangingArrays = true;
    }
    g->count = round % watcherGroupEvents;
    {
      std::lock_guard<std::mutex> held(fake.lock);
      fake.engineChangingArrays = false;
    }
    // Adding reads the pending events first; removing leaves the control
    // event set, so the thread reports once more before it watches.
    if (round % 2) serveGroup(g);
    else rearmWatcher(g, fakeCalls);
  }
  if (fake.waitsWhileChanging) return "the thread waited on arrays being changed";

  // At exit the thread ends.
  quiesceWatcher(g, fakeCalls);
  endWatcher(g, fakeCalls);
  if (!watcher.finish(60)) return "the thread did not end";
  return "";
}

TEST(NtSockHandshake, ArraysChangeOnlyWhileTheWatcherIsOutOfItsWait) { EXPECT_CHECK_IN_CHILD(handshakeCheck); }

}  // namespace

// Test support for the socket, pipe, process, terminal and serial
// primitives: a boot memory with the engine's signal handlers, the
// descriptor budget and every operating-system primitive registered, failure
// values that carry details, and the descriptors a test made closed after it.
#pragma once
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

#include "ext/exTimer.h"
#include "plat/platform.h"
#include "plat/unxFileIO.h"
#include "plat/unxIdle.h"
#include "plat/unxIpc.h"
#include "plat/unxOsPrim.h"
#include "plat/unxSig.h"
#include "primFixture.h"

class IpcTest : public NativePrimTest {
 protected:
  void SetUp() override {
    NativePrimTest::SetUp();
    initSignals();
    pdInitTime();
    setupNewIO();
    initAsyncIOPrims();
    initFilePrims();
    initIpcPrims();
    initProcPrims();
    initSockPrims();
    initSerialPrims();
    initMiscPrims();
    initSignalPrimitives();
    for (int kind : std::initializer_list<int>{pfGeneric, pfNoMemory, pfBadArgument, pfBadReceiver, pfWrongClass, pfOsError, pfUnknownName,
                     22, pfImmutable})
      useDetailedFailures(kind);
  }
  void TearDown() override {
    for (int fd : opened) closeUfd(fd);
    forgetTimers();
    forgetIOSemaphores();
    forgetSocketAddressClass();
    anyAck = anyReq;
    NativePrimTest::TearDown();
  }

  // Primitives 699 and 698: Arrays stand for I/O accessors, and a subclass
  // of ByteArray for SocketAddress.
  void initIO() {
    ASSERT_FALSE(callPrimitive(699, nilOop(), {array({nilOop(), nilOop(), sysOop(arrayClassX)})}).failed);
    socketAddressClass = bootMakeClass("SocketAddress", sysOop(byteArrayClassX), cfIndexable);
    ASSERT_FALSE(callPrimitive(698, nilOop(), {array({socketAddressClass})}).failed);
  }
  // Calls a primitive through the glue from a hand-written method, as
  // translated code does: the primitives that commit serve the requests that
  // the engine's signals raise at any time.
  PrimOutcome call(uint32_t number, Oop receiver, const std::vector<Oop> &args = {}) {
    return runPrim(number, receiver, args);
  }
  Oop accessor(int fd) { return array({nilOop(), si(fd)}); }
  // Notes a descriptor that a primitive answered, for closing after the test.
  int own(Oop descriptor) {
    int fd = smallIntegerValue(descriptor);
    opened.insert(fd);
    return fd;
  }
  void closePrim(int fd) {
    EXPECT_FALSE(call(651, accessor(fd)).failed);
    opened.erase(fd);
  }

  ::testing::AssertionResult failsWith(const PrimOutcome &out, int kind, int detail = 0) {
    if (!out.failed) return ::testing::AssertionFailure() << "answered instead of failing";
    if (!isFailureOfKind(out.value, kind)) {
      Oop code = isHeapOop(out.value) ? slotsOf(hdr(out.value))[1] : out.value;
      return ::testing::AssertionFailure() << "failure "
                                           << (isSmallInteger(code) ? smallIntegerValue(code) : 0) << " instead of "
                                           << -(kind + 1);
    }
    Oop d = detailOf(out.value);
    if (detail && d != si(detail))
      return ::testing::AssertionFailure() << "detail " << (isSmallInteger(d) ? smallIntegerValue(d) : -9999)
                                           << " instead of " << detail;
    if (!detail && d != nilOop()) return ::testing::AssertionFailure() << "an unexpected detail";
    return ::testing::AssertionSuccess();
  }

  static Oop newSemaphore() {
    ObjectHeader *s = allocInOldSpace(sysOop(semaphoreClassX), 0, 12, flagsPointers, nilOop(), 0);
    slotsOf(s)[2] = smallIntegerOop(0);
    return oopOf(s);
  }
  static int excessSignals(Oop semaphore) { return smallIntegerValue(slotsOf(hdr(semaphore))[2]); }
  static std::string text(Oop o) {
    if (!isHeapOop(o) || hasPointers(hdr(o))) return "<not bytes>";
    return std::string((const char *)bytesOf(hdr(o)), byteSize(hdr(o)));
  }
  static Oop slot(Oop o, uint32_t i) { return slotsOf(hdr(o))[i]; }
  static int intAt(Oop o, uint32_t i) { return smallIntegerValue(slot(o, i)); }

  // Serves the idle wait and the input request until the Semaphore has been
  // signalled (or the time is up): the way a waiting image is woken.
  bool waitUntilSignalled(Oop semaphore, int seconds = 10) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (excessSignals(semaphore) == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      uint64_t bound = pdMicrosecondClock() + 200000;  // a lost wake-up cannot hang the test
      setTimerSlot(bound, [] {});
      waitForIO();
      handleAsyncRequests();
    }
    return true;
  }

  // Reads from a non-blocking descriptor until count bytes came or the time
  // is up, waiting between tries.
  std::string readSome(int fd, size_t count, int seconds = 10) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buffer[4096];
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, (size_t)n);
      else if (n == 0) break;
      else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
  }

  std::set<int> opened;
  Oop socketAddressClass = 0;
};

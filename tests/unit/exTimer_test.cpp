// Timer slots on the real one-shot timer, the timer Semaphore (primitive
// 352), the clock (351), the child-status Semaphore (310) with a real child,
// and the named signal Semaphores, served through the engine requests.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "ext/exConvert.h"
#include "ext/exEnviron.h"
#include "ext/exPrimUtil.h"
#include "ext/exTimer.h"
#include "plat/platform.h"
#include "plat/unxSig.h"
#include "servicesFixture.h"

extern char **environ;

namespace {

std::string ran;
void callbackA() { ran += 'A'; }
void callbackB() { ran += 'B'; }
void callbackC() { ran += 'C'; }

constexpr uint64_t ms = 1000;
constexpr uint64_t seconds = 1000000;
constexpr uint64_t latestDelta = 7347ull << 32;

int64_t remainingMs() {
  struct itimerval left;
  getitimer(ITIMER_REAL, &left);
  return (int64_t)left.it_value.tv_sec * 1000 + left.it_value.tv_usec / 1000;
}

Oop clockValue(uint64_t v) { return cUnsignedToOop((uint32_t)v, (uint32_t)(v >> 32)); }

class Timers : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    initSignals();
    pdInitTime();
    ran.clear();
  }
  void TearDown() override {
    forgetTimers();
    ServicesTest::TearDown();
  }
  // Serves request 1 as it comes until the condition holds (a timer that
  // fires early is armed again and comes back).
  template <typename Condition>
  bool serveTimerUntil(Condition done) {
    for (int i = 0; i < 100 && !done(); i++) {
      if (!waitForRequest(reqTimer)) return false;
      handleAsyncRequests();
    }
    return done();
  }
};

TEST_F(Timers, TheEarliestArmedSlotIsProgrammed) {
  uint64_t now = pdMicrosecondClock();
  EXPECT_EQ(setTimerSlot(now + 10 * seconds, callbackA), 0);
  EXPECT_EQ(programmedSlot, &timerSlots[0]);
  EXPECT_TRUE(isTimerActive());
  EXPECT_GT(remainingMs(), 5000);
  EXPECT_EQ(setTimerSlot(now + 4 * seconds, callbackB), 1);
  EXPECT_EQ(programmedSlot, &timerSlots[1]);
  EXPECT_LE(remainingMs(), 4000);

  // A delta of 0 disarms the slot and keeps it for its callback.
  EXPECT_EQ(setTimer(0, callbackB), 1);
  EXPECT_EQ(programmedSlot, &timerSlots[0]);
  EXPECT_GT(remainingMs(), 4000);
  EXPECT_EQ(timerSlots[1].callback, callbackB);
  EXPECT_EQ(timerSlots[1].deadline, 0u);
  EXPECT_EQ(setTimer(1000, callbackC), -1);
  EXPECT_EQ(setTimer(2 * seconds, callbackB), 1);
  EXPECT_EQ(programmedSlot, &timerSlots[1]);

  // Cancelling every slot stops the platform timer.
  setTimer(0, callbackA);
  setTimer(0, callbackB);
  EXPECT_FALSE(isTimerActive());
  EXPECT_EQ(programmedSlot, nullptr);
  EXPECT_EQ(remainingMs(), 0);
  EXPECT_EQ(pollTimeout(), -1);
  EXPECT_EQ(ran, "");
}

// The deadline is far enough ahead that a loaded machine still runs the
// primitive before it passes (a passed deadline signals at once).
TEST_F(Timers, ADelayRaisesTheTimerRequestAndSignalsItsSemaphoreOnce) {
  Oop semaphore = newSemaphore();
  PrimOutcome out = callPrimitive(352, nilOop(), {semaphore, clockValue(pdMicrosecondClock() + 500 * ms)});
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(out.value, semaphore);
  EXPECT_EQ(sysOop(timerSemaphoreX), semaphore);
  EXPECT_TRUE(isTimerSemaphoreTimerActive());
  ASSERT_TRUE(waitForRequest(reqTimer));
  EXPECT_EQ(excessSignals(semaphore), 0);  // the signal only raised the request
  ASSERT_TRUE(serveTimerUntil([&] { return excessSignals(semaphore) > 0; }));
  EXPECT_EQ(excessSignals(semaphore), 1);
  EXPECT_EQ(sysOop(timerSemaphoreX), nilOop());
  EXPECT_FALSE(isTimerActive());
  handleAsyncRequests();
  EXPECT_EQ(excessSignals(semaphore), 1);
}

TEST_F(Timers, ADelayWithoutItsSemaphoreExpiresSilently) {
  // Far enough ahead that a loaded machine cancels it before it passes.
  Oop semaphore = newSemaphore();
  callPrimitive(352, nilOop(), {semaphore, clockValue(pdMicrosecondClock() + 500 * ms)});
  PrimOutcome out = callPrimitive(352, nilOop(), {nilOop(), smi(0)});
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.value, nilOop());
  EXPECT_TRUE(isTimerActive());
  ASSERT_TRUE(serveTimerUntil([] { return !isTimerActive(); }));
  EXPECT_EQ(excessSignals(semaphore), 0);
}

TEST_F(Timers, TheClockAndItsRefusedDeadlines) {
  uint64_t before = pdMicrosecondClock();
  PrimOutcome now = callPrimitive(351, nilOop());
  uint64_t after = pdMicrosecondClock(), value = 0;
  ASSERT_TRUE(oopToQ64(now.value, &value));
  EXPECT_LE(before, value);
  EXPECT_LE(value, after);
  EXPECT_NEAR((double)(value / seconds - 2177452800ull), (double)time(nullptr), 2);

  Oop semaphore = newSemaphore();
  Oop subclass = bootMakeClass("DelaySemaphore", sysOop(semaphoreClassX), cfPointers | 3);
  ObjectHeader *nineBytes = allocZeroedBytes(sysOop(largePositiveIntegerClassX), 9, flagsBytes);
  bytesOf(nineBytes)[8] = 1;
  struct {
    const char *what;
    Oop semaphore, deadline;
  } cases[] = {
      {"a negative deadline", semaphore, smi(-1)},
      {"a 9-byte deadline", semaphore, oopOf(nineBytes)},
      {"a nil deadline", semaphore, nilOop()},
      {"an Array", newArray(3), smi(10)},
      {"a subclass instance", newSemaphore(subclass), smi(10)},
  };
  for (const auto &c : cases) {
    PrimOutcome out = callPrimitive(352, nilOop(), {c.semaphore, c.deadline});
    EXPECT_TRUE(out.failed) << c.what;
    EXPECT_EQ(out.value, failure(pfBadArgument)) << c.what;
  }
  EXPECT_FALSE(isTimerActive());
}

TEST_F(Timers, EqualDeadlinesRunSlotZeroFirst) {
  uint64_t deadline = pdMicrosecondClock() + 500 * ms;
  EXPECT_EQ(setTimerSlot(deadline, callbackA), 0);
  EXPECT_EQ(setTimerSlot(deadline, callbackB), 1);
  EXPECT_EQ(programmedSlot, &timerSlots[0]);
  ASSERT_TRUE(serveTimerUntil([] { return ran.size() == 2; }));
  EXPECT_EQ(ran, "AB");
  EXPECT_FALSE(isTimerActive());
}

TEST_F(Timers, AnEarlyExpiryArmsTheSameDeadlineAgain) {
  uint64_t deadline = pdMicrosecondClock() + 10 * seconds;
  setTimerSlot(deadline, callbackA);
  timeExpired();
  EXPECT_EQ(ran, "");
  EXPECT_EQ(timerSlots[0].deadline, deadline);
  EXPECT_EQ(programmedSlot, &timerSlots[0]);
  EXPECT_TRUE(isTimerActive());
  EXPECT_GT(remainingMs(), 5000);
}

TEST_F(Timers, ADeadlineTooFarAheadGetsTheLatestArmableTime) {
  uint64_t now = pdMicrosecondClock();
  uint64_t far = now + latestDelta + 10 * seconds;
  uint32_t latest[2] = {0, 0};
  EXPECT_EQ(pdSignalAtMicroseconds((uint32_t)far, (uint32_t)(far >> 32), latest), 0);
  uint64_t proposal = (uint64_t)latest[1] << 32 | latest[0];
  EXPECT_GE(proposal, now + latestDelta);
  EXPECT_LT(proposal, far);
  EXPECT_EQ(remainingMs(), 0);
  // Exactly at the limit (measured from an earlier clock reading) is armed.
  uint64_t limit = pdMicrosecondClock() + latestDelta;
  EXPECT_EQ(pdSignalAtMicroseconds((uint32_t)limit, (uint32_t)(limit >> 32), nullptr), 1);
  EXPECT_GT(remainingMs(), (int64_t)(latestDelta / 1000) - 60000);
  pdTerminateTimer();
  EXPECT_EQ(remainingMs(), 0);

  // A slot's deadline that is too far is armed at the latest time instead.
  EXPECT_EQ(setTimerSlot(far, callbackA), 0);
  EXPECT_TRUE(isTimerActive());
  EXPECT_GT(remainingMs(), (int64_t)(latestDelta / 1000) - 60000);
  EXPECT_EQ(timerSlots[0].deadline, far);
  setTimerSlot(0, callbackA);
  EXPECT_EQ(remainingMs(), 0);
}

TEST_F(Timers, ThePastIsDueAtOnce) {
  setTimerSlot(pdMicrosecondClock() - 1, callbackA);
  EXPECT_EQ(ran, "A");
  EXPECT_FALSE(isTimerActive());
}

TEST_F(Timers, CheckingTheTimerAllowsOneClockTick) {
  int32_t saved = sysClockResolution;
  sysClockResolution = 5000;  // a coarse clock, so that the test never races the timer
  // Another callback's timer is not the delay.
  setTimer(3 * seconds, callbackA);
  EXPECT_EQ(pdCheckTimer(1), 0);
  setTimer(0, callbackA);

  Oop semaphore = newSemaphore();
  callPrimitive(352, nilOop(), {semaphore, clockValue(pdMicrosecondClock() + 3 * seconds)});
  EXPECT_EQ(pdCheckTimer(0), 0);  // time is left
  EXPECT_FALSE(isRequested(reqTimer));
  EXPECT_EQ(pdCheckTimer(1), 1);  // but less than a tick
  EXPECT_TRUE(isRequested(reqTimer));
  EXPECT_EQ(pdCheckTimer(1), 0);  // already raised
  clearRequest(reqTimer);
  callPrimitive(352, nilOop(), {semaphore, clockValue(pdMicrosecondClock() + 30 * seconds)});
  EXPECT_EQ(pdCheckTimer(1), 0);  // more than a tick
  int timeout = pollTimeout();
  EXPECT_GT(timeout, 20000 + 5000);
  EXPECT_LE(timeout, 30000 + 5000);
  sysClockResolution = saved;
}

TEST_F(Timers, TheClockTick) {
  EXPECT_EQ(clockResolutionFor(100), 10);
  EXPECT_EQ(clockResolutionFor(1000), 1);
  EXPECT_EQ(clockResolutionFor(64), 16);
  EXPECT_EQ(clockResolutionFor(-1), 10);
}

// ---- The child-status Semaphore and the named signals.

using Signals = Timers;

TEST_F(Signals, ARealChildRaisesTheChildStatusRequest) {
  Oop semaphore = newSemaphore();
  Oop subclass = bootMakeClass("ChildSemaphore", sysOop(semaphoreClassX), cfPointers | 3);
  for (Oop refused : {smi(1), newArray(3), nilOop()}) {
    PrimOutcome out = callPrimitive(310, smi(4), {refused});
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.value, failure(pfBadArgument));
  }
  EXPECT_EQ(childStatusSemaphoreX, -1);
  PrimOutcome out = callPrimitive(310, smi(4), {newSemaphore(subclass)});  // a kind of Semaphore
  EXPECT_EQ(out.value, smi(4));
  int slot = childStatusSemaphoreX;
  EXPECT_GE(slot, fixedSysOopSlots);
  callPrimitive(310, smi(4), {semaphore});
  EXPECT_EQ(childStatusSemaphoreX, slot);
  EXPECT_EQ(sysOop(slot), semaphore);

  handleRequests();
  pid_t child;
  char arg0[] = "sh", arg1[] = "-c", arg2[] = "exit 3";
  char *argv[] = {arg0, arg1, arg2, nullptr};
  ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(waitForRequest(reqChildStatus));
  EXPECT_TRUE(isRequested(reqSignalSemaphores));
  EXPECT_EQ(excessSignals(semaphore), 0);
  int status = 0;
  pid_t reaped;
  do reaped = waitpid(child, &status, 0);
  while (reaped < 0 && errno == EINTR);
  ASSERT_EQ(reaped, child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  handleAsyncRequests();
  EXPECT_EQ(excessSignals(semaphore), 1);
}

TEST_F(Signals, ANamedSignalSignalsItsSemaphore) {
  initSignalRegistration();
  Oop semaphore = newSemaphore();
  PrimOutcome w = runPrimitive(140, smi(0), {semaphore, string("SIGUSR1")});
  ASSERT_FALSE(w.failed);
  EXPECT_EQ(runPrimitive(140, smi(0), {string("no"), string("SIGUSR2")}).value, failure(pfWrongClass));
  EXPECT_EQ(callPrimitive(141, nilOop(), {string("SIGUSR1")}).value, semaphore);
  handleRequests();

  kill(getpid(), SIGUSR1);
  ASSERT_TRUE(waitForRequest(reqSignalSemaphores));
  EXPECT_EQ(excessSignals(semaphore), 0);
  handleAsyncRequests();
  EXPECT_EQ(excessSignals(semaphore), 1);
  // The pending set was emptied: nothing more without a new signal.
  setRequest(reqSignalSemaphores);
  handleAsyncRequests();
  EXPECT_EQ(excessSignals(semaphore), 1);
  kill(getpid(), SIGUSR1);
  ASSERT_TRUE(waitForRequest(reqSignalSemaphores));
  handleAsyncRequests();
  EXPECT_EQ(excessSignals(semaphore), 2);

  // Without its Semaphore the signal stays under the engine's handler.
  ASSERT_FALSE(runPrimitive(140, smi(0), {nilOop(), string("SIGUSR1")}).failed);
  kill(getpid(), SIGUSR1);
  ASSERT_TRUE(waitForRequest(reqSignalSemaphores));
  handleAsyncRequests();
  EXPECT_EQ(excessSignals(semaphore), 2);
}

// The page of an address, made read-only or writable again.
void protectPageOf(uint32_t address, int protection) {
  uintptr_t page = address & ~(uintptr_t)(pdGetPagesize() - 1);
  mprotect((void *)page, pdGetPagesize(), protection);
}

// In a child: with the Semaphore and the registry read-only, every kind of
// signal arrives; a handler that wrote object memory would fault.
void signalWithMemoryReadOnly(Oop semaphore) {
  uint32_t pages[] = {oopOf(hdr(semaphore)), hdr(semaphore)->dataPtr, (uint32_t)(uintptr_t)sysOopRegistry};
  for (uint32_t p : pages) protectPageOf(p, PROT_READ);
  for (int signal : {SIGUSR1, SIGCHLD, SIGALRM, SIGIO, SIGPIPE, SIGURG}) kill(getpid(), signal);
  bool raised = waitForRequest(reqSignalSemaphores) &&
                waitForRequest(reqChildStatus) && waitForRequest(reqTimer) &&
                waitForRequest(reqInput);
  for (uint32_t p : pages) protectPageOf(p, PROT_READ | PROT_WRITE);
  _exit(raised && smallIntegerValue(slotsOf(hdr(semaphore))[2]) == 0 ? 0 : 1);
}

TEST_F(Signals, HandlersOnlyRaiseRequests) {
  initSignalRegistration();
  Oop semaphore = newSemaphore();
  ASSERT_FALSE(runPrimitive(140, smi(0), {semaphore, string("SIGUSR1")}).failed);
  ASSERT_FALSE(callPrimitive(310, smi(0), {semaphore}).failed);
  handleRequests();
  EXPECT_EXIT(signalWithMemoryReadOnly(semaphore), testing::ExitedWithCode(0), "");
}

}  // namespace

// The signal machinery of the Linux build: registration and chaining, the
// critical section, the wake-up signal, the forked child's reset, the
// profiling timer and the fatal-signal path.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "otherThread.h"
#include "plat/platform.h"
#include "plat/unxSig.h"
#include "tran/nmPrims.h"
#include "plat/unxWakeup.h"
#include "stack/vmRequests.h"


namespace {

// The count is plain because raise() in a single-threaded process returns only after the handler
// has run, so the line after it can read the new value.
int chainedCalls;
void chainedHandler(int) { chainedCalls++; }

class SignalMachinery : public testing::Test {
 protected:
  // Sets anyAck level with anyReq and clears the requests, so that a request a test finds set was
  // raised by that test and not left over from an earlier one.
  void SetUp() override {
    initSignals();
    anyAck = anyReq;
    for (int n = 0; n < requestCount; n++) clearRequest(n);
  }
  void TearDown() override {
    for (int n = 0; n < requestCount; n++) clearRequest(n);
    anyAck = anyReq;
  }
  // With a null new mask pthread_sigmask() changes nothing and just reports the calling thread's
  // mask. Comparing with 1 makes an invalid signal number, for which sigismember() answers -1,
  // count as not blocked.
  static bool blocked(int signal) {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
  }
};

TEST_F(SignalMachinery, ARegisteredSignalJoinsTheCriticalSetAndChainsTheOldHandler) {
  // Common Linux targets number their signals from 1 to 64, so 65 and 0 lie just outside either
  // end; both are turned down with 0.
  EXPECT_EQ(registerSignal(65), 0);
  EXPECT_EQ(registerSignal(0), 0);
  struct sigaction own = {};
  own.sa_handler = chainedHandler;
  sigemptyset(&own.sa_mask);
  // This handler has to be in place before registerSignal(), which can chain only a handler that
  // it finds installed.
  sigaction(SIGUSR2, &own, nullptr);
  chainedCalls = 0;
  EXPECT_EQ(registerSignal(SIGUSR2), 1);
  raise(SIGUSR2);
  EXPECT_EQ(chainedCalls, 1);
  EXPECT_TRUE(isRequested(reqSignalSemaphores));
  EXPECT_FALSE(isRequested(reqInput));
  EXPECT_EQ(checkSigHandler(SIGUSR2), checkSigHandler(SIGUSR2));
  EXPECT_GT(checkSigHandler(SIGUSR2), 1u);  // the engine's own

  pdBeginCritical();
  EXPECT_TRUE(blocked(SIGUSR2));
  // SIGALRM is blocked as well, although this test registered only SIGUSR2.
  EXPECT_TRUE(blocked(SIGALRM));
  // Blocked signals wait for the end of the section.
  clearRequest(reqSignalSemaphores);
  // The blocked signal stays pending, so neither the request nor the chained count moves until
  // pdEndCritical() unblocks it. The count of 2 below is one delivery before the section plus this
  // one.
  raise(SIGUSR2);
  EXPECT_FALSE(isRequested(reqSignalSemaphores));
  pdEndCritical();
  EXPECT_TRUE(isRequested(reqSignalSemaphores));
  EXPECT_EQ(chainedCalls, 2);
}

TEST_F(SignalMachinery, AnUnbalancedEndLeavesTheSectionClosed) {
  pdBeginCritical();
  pdBeginCritical();
  // Sections nest: two begins and one end leave a depth of 1, so SIGIO stays blocked until the
  // second end.
  pdEndCritical();
  EXPECT_TRUE(blocked(SIGIO));
  pdEndCritical();
  EXPECT_FALSE(blocked(SIGIO));
  // One end too many must leave the depth at 0 instead of taking it to -1.
  pdEndCritical();
  EXPECT_EQ(criticalDepth, 0);
  EXPECT_FALSE(blocked(SIGALRM));
  pdBeginCritical();
  // Unlike pdEndCritical(), the reset needs no matching count; it drops the depth to 0 and
  // unblocks the signals in one step.
  pdResetCritical();
  EXPECT_EQ(criticalDepth, 0);
  EXPECT_FALSE(blocked(SIGALRM));
}

TEST_F(SignalMachinery, EachSignalRaisesItsRequests) {
  struct {
    int signal;
    int request;
  } cases[] = {{SIGIO, reqInput},   {SIGPIPE, reqInput},       {SIGURG, reqInput},
               {SIGALRM, reqTimer}, {SIGCHLD, reqChildStatus}};
  for (const auto &c : cases) {
    // Three of the signals share reqInput, so without this clearing SIGPIPE and SIGURG would pass
    // on the request that SIGIO left.
    for (int n = 0; n < requestCount; n++) clearRequest(n);
    raise(c.signal);
    EXPECT_TRUE(isRequested(c.request)) << c.signal;
    EXPECT_TRUE(isRequested(reqSignalSemaphores)) << c.signal;
    int others = 0;
    // Adds 1 for each request that is set besides the expected one and reqSignalSemaphores; a sum
    // of 0 shows the signal raised nothing else.
    for (int n = 0; n < requestCount; n++) others += n != c.request && n != reqSignalSemaphores && isRequested(n);
    EXPECT_EQ(others, 0) << c.signal;
  }
}

// The signal comes from another thread and may land after that thread has ended, so the flag is
// polled for up to 10 seconds instead of being read once.
bool inputRequestArrives() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!isRequested(reqInput) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return isRequested(reqInput);
}

// Answers an empty string on success, or else the description of the first step that failed. The
// steps build on each other through reqInput and needMessageToWakeup, so their order matters.
std::string wakeFromOtherThreads() {
  // From another thread, while the engine thread does not wait: nothing.
  needMessageToWakeup = 0;
  if (!OtherThread([] { pdWakeup(2, 0); }).finish()) return "the first thread did not end";
  if (isRequested(reqInput)) return "woken without waiting";
  // Forced, or while it waits: SIGIO to the engine thread.
  OtherThread([] { pdWakeup(2, 1); }).finish();
  if (!inputRequestArrives()) return "a forced wake-up did not arrive";
  // Otherwise the request of the forced wake-up would satisfy the next wait at once.
  clearRequest(reqInput);
  needMessageToWakeup = 1;
  OtherThread([] { pdWakeup(2, 0); }).finish();
  if (!inputRequestArrives()) return "a wake-up of a waiting engine thread did not arrive";
  // pdWakeup() clears the flag when it wakes a waiting engine thread, so one wait draws one
  // signal.
  if (needMessageToWakeup) return "the wake-up left the flag set";
  return "";
}

TEST_F(SignalMachinery, WakingTheEngineThread) {
  EXPECT_CHECK_IN_CHILD(wakeFromOtherThreads);
  // From a signal handler: nothing (the signal itself interrupts the wait).
  needMessageToWakeup = 1;
  // A first argument of 1 outweighs the force in the second: even with the flag set, no request
  // appears and the flag stays 1.
  pdWakeup(1, 1);
  EXPECT_EQ(needMessageToWakeup, 1);
  EXPECT_FALSE(isRequested(reqInput));
  needMessageToWakeup = 0;
}

// In a forked child before exec: no interval timers, no engine handlers for
// the registered signals, nothing blocked.
void childReset() {
  // Interval timers do not survive fork(), so the child arms its own to give the reset something
  // to cancel; 100 seconds keeps it from expiring before the check.
  struct itimerval armed = {};
  armed.it_value.tv_sec = 100;
  setitimer(ITIMER_REAL, &armed, nullptr);
  pdBeginCritical();
  setupChildSignals();
  struct itimerval left;
  getitimer(ITIMER_REAL, &left);
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  struct sigaction usr2;
  sigaction(SIGUSR2, nullptr, &usr2);
  // A timer still running would show about 99 seconds here. The absence of SA_SIGINFO is taken as
  // the sign that the engine's handler for SIGUSR2 is gone.
  bool reset = left.it_value.tv_sec == 0 && sigismember(&mask, SIGALRM) == 0 && !(usr2.sa_flags & SA_SIGINFO);
  // _exit() skips the exit handlers and stdio buffers that the child copied from the test process.
  _exit(reset ? 0 : 1);
}

TEST_F(SignalMachinery, AForkedChildStartsClean) {
  // Registered in the parent, so that the forked child inherits the handler that the reset has to
  // remove.
  registerSignal(SIGUSR2);
  EXPECT_EXIT(childReset(), testing::ExitedWithCode(0), "");
}

TEST_F(SignalMachinery, TheProfilingTimerSamples) {
  // The handler's samples, with no profile buffers, land in the catch-all counter.
  int wasCollecting = collectingProfileData;
  collectingProfileData = 1;
  uint64_t before = otherSamples;
  pdStartProfileTimer();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // ITIMER_PROF counts processor time, so the wait has to burn it; sleeping would hardly advance
  // the timer. The volatile keeps the loop's work from being dropped.
  volatile uint32_t spin = 0;
  while (otherSamples == before && std::chrono::steady_clock::now() < until) spin = spin + 1;
  EXPECT_EQ(pdStopProfileTimer(0), 0);
  collectingProfileData = wasCollecting;
  EXPECT_GT(otherSamples, before);
  struct itimerval left;
  getitimer(ITIMER_PROF, &left);
  EXPECT_EQ(left.it_value.tv_sec + left.it_value.tv_usec, 0);
  // The second argument is a length: 0x1000 + 0x200 gives the upper bound 0x1200.
  pdInitProfile(0x1000, 0x200);
  EXPECT_EQ(profile_nzone_lopc, 0x1000u);
  EXPECT_EQ(profile_nzone_hipc, 0x1200u);
  // The profile bounds are compared as 32-bit addresses, and a function of the program itself must
  // fall between the text bounds.
  uint32_t here = (uint32_t)(uintptr_t)&pdInitProfile;
  EXPECT_LE(profile_text_lopc, here);
  EXPECT_GT(profile_text_hipc, here);
}

// Address 8 lies in the lowest page, which Linux normally leaves unmapped, so the write faults.
// Reading it from a volatile keeps the compiler from reasoning about a constant bad pointer.
volatile uintptr_t nowhere = 8;
void fault() {
  initSignals();
  *(volatile int *)nowhere = 1;
}

TEST_F(SignalMachinery, AFaultOutsideACallOutEndsTheProcessByItsSignal) {
  // KilledBySignal demands a death by SIGSEGV itself; a handler that ended the process with an
  // exit code would fail the test.
  EXPECT_EXIT(fault(), testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace

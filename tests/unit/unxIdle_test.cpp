// The idle wait and asynchronous I/O with real pipes, real timers and a
// real wake-up from another thread; primitives 668, 685 and 699.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>


#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "ext/exTimer.h"
#include "plat/platform.h"
#include "plat/unxFdLimit.h"
#include "plat/unxIdle.h"
#include "plat/unxSig.h"
#include "plat/unxWakeup.h"
#include "otherThread.h"
#include "servicesFixture.h"

namespace {

constexpr uint64_t seconds = 1000000;

class IdleWait : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    initSignals();
    pdInitTime();
    setupNewIO();
    initAsyncIOPrims();
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_NE(prepareUfd(fds[0]), 0);
    ASSERT_NE(prepareUfd(fds[1]), 0);
    reader = accessor(fds[0]);
    writer = accessor(fds[1]);
  }
  void TearDown() override {
    closeUfd(fds[0]);
    closeUfd(fds[1]);
    forgetTimers();
    forgetIOSemaphores();
    handleRequests();
    ServicesTest::TearDown();
  }
  // An I/O accessor: the descriptor in its second slot.
  Oop accessor(int fd) {
    Oop a = newArray(2);
    slotsOf(hdr(a))[1] = smi(fd);
    return a;
  }
  void initIO() {
    Oop description = newArray(3);
    slotsOf(hdr(description))[2] = smi(42);  // stands for the accessor class
    PrimOutcome out = callPrimitive(699, nilOop(), {description});
    ASSERT_FALSE(out.failed);
    EXPECT_EQ(textOf(out.value), "unix sysV I386 linux");
  }
  PrimOutcome await(Oop accessor, Oop semaphore, bool forWrite) {
    return callPrimitive(668, accessor, {semaphore, booleanOop(forWrite)});
  }
  Oop slotOf(int fd, int forWrite) {
    ObjectHeader *top = hdr(sysOop(ioSemaphoreArrayX));
    uint32_t s = 2 * (uint32_t)fd + (uint32_t)forWrite;
    if ((uint32_t)max_fds <= flatIOSemaphoreFds) return slotsOf(top)[s];
    Oop second = slotsOf(top)[s >> ioSemaphoreChunkShift];
    return second == nilOop() ? nilOop() : slotsOf(hdr(second))[s & (ioSemaphoreChunk - 1)];
  }
  bool readWaited(int fd) { return (fdWaitSets.readWaited[fd >> 3] >> (fd & 7)) & 1; }

  // The byte comes from another thread once the engine waits (its signals
  // blocked, the wake-up flag set): a write at any other moment could raise
  // the input request before the wait looks, and the wait would serve it
  // instead of waiting (APendingRequestIsServedInsteadOfWaiting).
  std::string waitUntilAnotherThreadWrites(Oop semaphore) {
    int readFd = fds[0], writeFd = fds[1];
    handleRequests();  // nothing left over from the parent
    fcntl(readFd, F_SETOWN, getpid());  // its SIGIO comes to this process
    OtherThread other([writeFd] {
      while (!needMessageToWakeup) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (write(writeFd, "x", 1) != 1) perror("write");
    });
    // The wait itself only raises the input request; its service signals the
    // ready descriptors.
    waitForIO();
    if (!other.finish()) return "the other thread did not end";
    if (!isRequested(reqInput)) return "the wait ended without the input request";
    if (excessSignals(semaphore) != 0) return "the wait signalled the Semaphore itself";
    handleAsyncRequests();
    if (excessSignals(semaphore) != 1) return "the service did not signal the Semaphore once";
    if (readWaited(readFd) || slotOf(readFd, 0) != nilOop()) return "the registration stayed";
    if (bytesReadable(readFd) != 1) return "the byte is not there";
    // One-shot: a second service signals nothing more.
    setRequest(reqInput);
    handleAsyncRequests();
    if (excessSignals(semaphore) != 1) return "a second service signalled again";
    return "";
  }

  int fds[2] = {-1, -1};
  Oop reader = 0, writer = 0;
};

TEST_F(IdleWait, DescriptorsNeedTheSemaphoreArrayFirst) {
  PrimOutcome out = await(reader, newSemaphore(), false);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.value, failure(pfNoIOSemaphores));
  struct {
    const char *what;
    Oop argument;
  } refused[] = {{"an Array of 2", newArray(2)}, {"an Array of 4", newArray(4)}, {"a SmallInteger", smi(3)}};
  for (const auto &c : refused) {
    PrimOutcome r = callPrimitive(699, nilOop(), {c.argument});
    EXPECT_TRUE(r.failed) << c.what;
    EXPECT_EQ(r.value, failure(pfBadArgument)) << c.what;
  }
  initIO();
  EXPECT_GT(ioSemaphoreArrayX, 0);
  EXPECT_EQ(sysOop(ioa_classX), smi(42));
}

TEST_F(IdleWait, ASemaphoreWaitingOnAPipeIsSignalledWhenAnotherThreadWrites) {
  initIO();
  Oop semaphore = newSemaphore();
  PrimOutcome out = await(reader, semaphore, false);
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(out.value, falseOop());  // nothing to read yet: the wait stays
  EXPECT_TRUE(readWaited(fds[0]));
  EXPECT_EQ(slotOf(fds[0], 0), semaphore);
  EXPECT_CHECK_IN_CHILD([&] { return waitUntilAnotherThreadWrites(semaphore); });
}

TEST_F(IdleWait, AReadyDescriptorIsSignalledAtOnce) {
  initIO();
  Oop semaphore = newSemaphore();
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  EXPECT_EQ(bytesReadable(fds[0]), 3);
  PrimOutcome out = await(reader, semaphore, false);
  EXPECT_EQ(out.value, trueOop());
  EXPECT_EQ(excessSignals(semaphore), 1);
  EXPECT_EQ(slotOf(fds[0], 0), nilOop());
  EXPECT_FALSE(readWaited(fds[0]));
  // 685 is the same primitive; a pipe's write end is writable at once.
  out = callPrimitive(685, writer, {semaphore, trueOop()});
  EXPECT_EQ(out.value, trueOop());
  EXPECT_EQ(excessSignals(semaphore), 2);
  // nil only looks, or clears a waiting registration.
  EXPECT_EQ(await(reader, nilOop(), false).value, trueOop());
  char buffer[3];
  ASSERT_EQ(read(fds[0], buffer, 3), 3);
  EXPECT_EQ(await(reader, semaphore, false).value, falseOop());
  EXPECT_EQ(await(reader, nilOop(), false).value, falseOop());
  EXPECT_EQ(slotOf(fds[0], 0), nilOop());
  EXPECT_FALSE(readWaited(fds[0]));
}

TEST_F(IdleWait, RefusedDescriptorsAndArguments) {
  initIO();
  Oop semaphore = newSemaphore();
  struct {
    const char *what;
    Oop receiver, semaphore, forWrite;
    int kind;
  } cases[] = {
      {"a descriptor that is no SmallInteger", accessor(0), semaphore, falseOop(), pfBadReceiver},
      {"a negative descriptor", accessor(-1), semaphore, falseOop(), pfBadReceiver},
      {"a descriptor at max_fds", accessor(max_fds), semaphore, falseOop(), pfBadReceiver},
      {"a receiver without a second slot", newArray(1), semaphore, falseOop(), pfBadReceiver},
      {"a direction that is no Boolean", reader, semaphore, smi(0), pfBadArgument},
      {"a waiter that is no Semaphore", reader, newArray(3), falseOop(), pfBadArgument},
  };
  slotsOf(hdr(cases[0].receiver))[1] = nilOop();
  for (const auto &c : cases) {
    PrimOutcome out = callPrimitive(668, c.receiver, {c.semaphore, c.forWrite});
    EXPECT_TRUE(out.failed) << c.what;
    EXPECT_EQ(out.value, failure(c.kind)) << c.what;
  }
  EXPECT_FALSE(readWaited(fds[0]));
}

TEST_F(IdleWait, TheWaitEndsAtTheTimerDeadline) {
  Oop semaphore = newSemaphore();
  uint64_t deadline = pdMicrosecondClock() + 30000;
  callPrimitive(352, nilOop(), {semaphore, cUnsignedToOop((uint32_t)deadline, (uint32_t)(deadline >> 32))});
  waitForIO();  // nothing to read: only the timer ends it
  EXPECT_TRUE(isRequested(reqInput));
  ASSERT_TRUE(waitForRequest(reqTimer));
  for (int i = 0; i < 100 && excessSignals(semaphore) == 0; i++) {
    handleAsyncRequests();
    if (excessSignals(semaphore) == 0) waitForIO();
  }
  EXPECT_EQ(excessSignals(semaphore), 1);
  EXPECT_GE(pdMicrosecondClock(), deadline);
}

std::string wakeTheWaitFromAnotherThread() {
  // A far timer bounds the wait should the wake-up be lost.
  uint64_t safety = pdMicrosecondClock() + 60 * seconds;
  setTimerSlot(safety, [] {});
  OtherThread other([] {
    while (!needMessageToWakeup) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    asyncSetRequest(reqUserPoll, 2, 0);
  });
  waitForIO();
  if (pdMicrosecondClock() >= safety) return "the wait ran to the timer";
  if (!other.finish()) return "the other thread did not end";
  if (!isRequested(reqUserPoll) || !isRequested(reqInput)) return "the requests were not raised";
  if (needMessageToWakeup) return "the flag stayed set";
  return "";
}

TEST_F(IdleWait, AWakeUpFromAnotherThreadInterruptsTheWait) { EXPECT_CHECK_IN_CHILD(wakeTheWaitFromAnotherThread); }

TEST_F(IdleWait, APendingRequestIsServedInsteadOfWaiting) {
  static int polls;
  polls = 0;
  userPollHandler = [] { polls++; };
  setRequest(reqUserPoll);
  waitForIO();
  userPollHandler = nullptr;
  EXPECT_EQ(polls, 1);
  EXPECT_FALSE(isRequested(reqInput));
}

TEST_F(IdleWait, PollingOneDescriptorWithATimeout) {
  int ready = -1;
  EXPECT_EQ(waitForIOWithTimeout(fds[0], 1, &ready, 0), 0);
  EXPECT_EQ(ready, 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(waitForIOWithTimeout(fds[0], 3, &ready, 1000), 1);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(waitForIOWithTimeout(fds[1], 2, &ready, 1000), 1);
  EXPECT_EQ(ready, 2);
  int closed = dup(fds[0]);
  close(closed);
  EXPECT_EQ(waitForIOWithTimeout(closed, 1, &ready, 0), 1);
  EXPECT_EQ(ready, 4);  // invalid
}

TEST_F(IdleWait, SystemDescriptorsAreAlwaysPolled) {
  int before = used_ufds;
  prepareSfd(fds[0]);
  EXPECT_EQ(used_ufds, before + 1);
  EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_ASYNC);
  int count = buildPollSet();
  ASSERT_EQ(count, 1);
  EXPECT_EQ(fdWaitSets.highest, fds[0]);
  // Readable: request 0 finds it and has nothing to signal.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  signal_userfds();
  releaseSfd(fds[0]);
  EXPECT_EQ(used_ufds, before);
  EXPECT_EQ(buildPollSet(), 0);
}

TEST_F(IdleWait, TheBudgetFollowsTheDescriptorLimit) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, (rlim_t)max_fds);  // the soft limit follows
  if (limit.rlim_max <= largestTakenFdLimit) {
    EXPECT_EQ((rlim_t)max_fds, limit.rlim_max);
  }
  // Every descriptor open now but the two pipe ends was open at set-up.
  int open = 0;
  for (int fd = 0; fd < max_fds && fd < 4096; fd++) open += fcntl(fd, F_GETFD) != -1;
  EXPECT_EQ(max_ufds, max_fds - (open - 2) - 2);
}

// The limit chosen from what the system reports. A hard limit too large to
// size the tables by caps the engine's limit, and the soft limit comes down
// with it: a descriptor the engine refuses is never opened.
TEST(FdLimit, PlanFollowsTheHardLimitWithinBounds) {
  struct Row { bool known; uint64_t soft, hard; int maxFds; bool setSoft; };
  const Row rows[] = {
      {false, 0, 0, defaultMaxFds, false},                     // no limits reported
      {true, 1024, 4096, 4096, true},                          // raised to the hard limit
      {true, 4096, 4096, 4096, false},                         // already there
      {true, 1024, largestTakenFdLimit, (int)largestTakenFdLimit, true},
      {true, 1024, largestTakenFdLimit + 1, defaultMaxFds, true},  // capped, raised
      {true, UINT64_MAX, UINT64_MAX, defaultMaxFds, true},         // unlimited: lowered
      {true, 1u << 31, 1u << 31, defaultMaxFds, true},             // above the cap: lowered
      {true, defaultMaxFds, UINT64_MAX, defaultMaxFds, false},
  };
  for (const Row &r : rows) {
    FdLimitPlan plan = planFdLimit(r.known, r.soft, r.hard);
    EXPECT_EQ(plan.maxFds, r.maxFds) << r.soft << " " << r.hard;
    EXPECT_EQ(plan.setSoft, r.setSoft) << r.soft << " " << r.hard;
    if (plan.setSoft) {
      EXPECT_EQ(plan.soft, (uint64_t)r.maxFds);
    }
    EXPECT_EQ(fdLimitAfterSetting(plan, false, r.soft), r.maxFds);
  }
  // A soft limit the system would not raise bounds what the engine accepts;
  // one it would not lower is above the plan and changes nothing.
  FdLimitPlan raise = planFdLimit(true, 256, 4096);
  EXPECT_EQ(fdLimitAfterSetting(raise, true, 256), 256);
  FdLimitPlan lower = planFdLimit(true, UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(fdLimitAfterSetting(lower, true, UINT64_MAX), defaultMaxFds);
}

// The Semaphore Array for many descriptors: a first level of Arrays of 8192.
TEST_F(IdleWait, ManyDescriptorsUseTwoLevels) {
  int saved = max_fds;
  auto resize = [](int n) {
    for (uint8_t **bits : {&fdWaitSets.readWaited, &fdWaitSets.writeWaited, &fdWaitSets.system}) {
      free(*bits);
      *bits = (uint8_t *)calloc((size_t)(n + 7) / 8, 1);
    }
    fdWaitSets.highest = -1;
    max_fds = n;
    forgetIOSemaphores();
  };
  Oop semaphore = newSemaphore();
  resize(8192);
  ASSERT_EQ(initIOSemMachinery(), 0u);
  ObjectHeader *top = hdr(sysOop(ioSemaphoreArrayX));
  EXPECT_EQ(slotCount(top), 3u);
  EXPECT_EQ(setIOsem(5000, 0, semaphore), 0u);
  Oop second = slotsOf(top)[1];
  ASSERT_NE(second, nilOop());
  EXPECT_EQ(slotCount(hdr(second)), 8192u);
  EXPECT_EQ(slotsOf(hdr(second))[1808], semaphore);
  EXPECT_EQ(slotsOf(top)[0], nilOop());
  EXPECT_EQ(fdWaitSets.highest, 5000);
  signalIOsem(5000, 0);
  EXPECT_EQ(slotsOf(hdr(second))[1808], nilOop());
  EXPECT_EQ(excessSignals(semaphore), 1);

  resize(64);
  ASSERT_EQ(initIOSemMachinery(), 0u);
  top = hdr(sysOop(ioSemaphoreArrayX));
  EXPECT_EQ(slotCount(top), 128u);
  EXPECT_EQ(setIOsem(5, 1, semaphore), 0u);
  EXPECT_EQ(slotsOf(top)[11], semaphore);
  clearIOsem(5, 1);
  EXPECT_EQ(slotsOf(top)[11], nilOop());
  EXPECT_EQ(excessSignals(semaphore), 1);
  resize(saved);
  setupNewIO();
}

}  // namespace

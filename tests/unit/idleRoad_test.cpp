// The whole road of an idle engine: a process waits on a Semaphore, nothing
// can run, the scheduler sleeps in the real idle wait, and a real timer or a
// real pipe written by another thread wakes it; the request service signals
// the Semaphore and the process runs again.
#include <gtest/gtest.h>

#include <unistd.h>


#include "ext/exConvert.h"
#include "ext/exStart.h"
#include "ext/exTimer.h"
#include "plat/unxIdle.h"
#include "plat/unxSig.h"
#include "otherThread.h"
#include "primHarness.h"
#include "processWorld.h"

namespace {

using namespace world;

class IdleRoad : public ProcessWorld {
 protected:
  void SetUp() override {
    ProcessWorld::SetUp();
    initSignals();
    pdInitTime();
    setupNewIO();
    initAsyncIOPrims();
    timerSemaphoreX = allocSysOopSlot();
    inputSemaphoreX = allocSysOopSlot();
    pdBlockUntilEvent = waitForIO;
  }
  void TearDown() override {
    forgetTimers();
    forgetIOSemaphores();
    ProcessWorld::TearDown();
  }
};

TEST_F(IdleRoad, AProcessWaitingForItsDelayRunsWhenTheTimerExpires) {
  Oop delay = semaphore();
  uint64_t deadline = pdMicrosecondClock() + 20000;
  Oop when = cUnsignedToOop((uint32_t)deadline, (uint32_t)(deadline >> 32));
  ASSERT_FALSE(callPrimitive(352, nil(), {delay, when}).failed);
  Oop p = process(4, {call(prims[86], delay), recordResult()});
  setActive(p);
  run();
  EXPECT_EQ(log, std::vector<Oop>{delay});
  EXPECT_GE(pdMicrosecondClock(), deadline);
  EXPECT_EQ(active(), p);
}

TEST_F(IdleRoad, AProcessWaitingForAPipeRunsWhenAnotherProcessWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  prepareUfd(fds[0]);
  ASSERT_FALSE(callPrimitive(699, nil(), {oopOf(oldObject(sysOop(arrayClassX), 3))}).failed);
  Oop readable = semaphore();
  ObjectHeader *reader = oldObject(sysOop(arrayClassX), 2);
  slotsOf(reader)[1] = smi(fds[0]);
  ASSERT_EQ(callPrimitive(668, oopOf(reader), {readable, falseOop()}).value, falseOop());
  Oop p = process(4, {call(prims[86], readable), recordResult()});
  setActive(p);
  pid_t writer = writeLater(fds[1], 20);
  run();
  EXPECT_EQ(reap(writer), 0);
  EXPECT_EQ(log, std::vector<Oop>{readable});
  EXPECT_EQ(active(), p);
  closeUfd(fds[0]);
  close(fds[1]);
}

}  // namespace

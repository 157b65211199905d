// The process scheduler: list operations and the primitives that switch
// nothing, checked on the objects; and processes that really run (hand
// methods resumed from their contexts), switching through the primitives,
// preemption, the idle loop and the start of the image's process.
#include <gtest/gtest.h>

#include <unistd.h>

#include "primHarness.h"
#include "processWorld.h"

namespace {

using namespace world;

// Run-list tests read the lists through the base class's helpers. Tests with scripts judge the
// order of execution by `log`, where each script leaves its marks, so a mark that is absent
// matters as much as one that is present.
class Scheduler : public ProcessWorld {
 protected:
  // Gives a failure kind in the form in which a failed primitive answers it, so that it can be
  // compared with the outcome's value.
  Oop entry(int kind) { return PrimitiveErrorCodes(kind); }
  // A process that is not running: priority and a context, in no list.
  Oop idle(int priority) { return process(priority, {}); }
};

// ---- Lists and the search for the next process.

TEST_F(Scheduler, TheHighestPriorityWaiterLeavesFirstAndTheFirstOfEquals) {
  Oop sem = semaphore();
  Oop a = idle(3), b = idle(5), c = idle(5), d = idle(2);
  // The order of arrival decides between b and c, which both have priority 5; the expected order
  // b, c, a, d is 5, 5, 3, 2.
  for (Oop p : {a, b, c, d}) enqueue(sem, p);
  std::vector<Oop> order;
  for (Oop p; (p = removeHighestPriorityProcess(sem)) != nil();) {
    order.push_back(p);
    // This removal clears both links itself, unlike removeProcessFromList, which leaves myList to
    // its caller.
    EXPECT_EQ(slot(p, procMyListSlot), nil());
    EXPECT_EQ(slot(p, procNextLinkSlot), nil());
  }
  EXPECT_EQ(order, (std::vector<Oop>{b, c, a, d}));
  EXPECT_EQ(slot(sem, listFirstLinkSlot), nil());
  EXPECT_EQ(slot(sem, listLastLinkSlot), nil());
}

// Covers the head, the middle and the tail of a three-element list, and a process that is not in
// it, which must leave the list as it was.
TEST_F(Scheduler, RemovingAProcessFromAListWhereverItStands) {
  struct Case {
    int remove;  // index of the process to remove, -1 for one not in the list
    std::vector<int> left;
  } cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}, {-1, {0, 1, 2}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.remove);
    // Each case gets its own list, so a removal cannot influence the next case.
    Oop list = oopOf(oldObject(linkedList, 2));
    std::vector<Oop> ps = {idle(1), idle(1), idle(1)};
    for (Oop p : ps) enqueue(list, p);
    Oop target = c.remove < 0 ? idle(1) : ps[(size_t)c.remove];
    removeProcessFromList(list, target);
    std::vector<Oop> expected;
    for (int i : c.left) expected.push_back(ps[(size_t)i]);
    EXPECT_EQ(members(list), expected);
    // The last link must follow when the tail goes: removing index 2 leaves process 1 as the last.
    // Each case leaves at least two processes, so back() has an element to answer.
    EXPECT_EQ(slot(list, listLastLinkSlot), expected.back());
    EXPECT_EQ(slot(target, procNextLinkSlot), nil());
    if (c.remove >= 0) {
      EXPECT_EQ(slot(target, procMyListSlot), list) << "myList is the caller's to clear";
    }
  }
}

TEST_F(Scheduler, TheNextRunnableProcessDropsTerminatedOnesAndKeepsTheBound) {
  Oop dead = idle(6), next = idle(6), low = idle(2);
  // A nil suspended context is what marks a process as terminated for the search.
  slotsOf(hdr(dead))[suspendedCtxX] = nil();
  makeRunnable(dead);
  makeRunnable(next);
  makeRunnable(low);
  // List 6 holds dead and then next. The search takes dead out, reports it in `terminated`, and
  // goes on in the same list to answer next; low stays in list 2.
  EXPECT_EQ(removeHighestRunnableProcess(), next);
  EXPECT_EQ(highestRunnablePriority, 6);
  EXPECT_EQ(terminated, std::vector<Oop>{dead});
  EXPECT_EQ(slot(dead, procMyListSlot), nil());
  EXPECT_TRUE(members(runList(6)).empty());
  // The bound only falls: a process put above it by hand is not seen...
  highestRunnablePriority = 1;
  // The search starts at the bound, here 1, and goes down, so it misses low in list 2, answers 0
  // and leaves the bound at 0.
  EXPECT_EQ(removeHighestRunnableProcess(), 0u);
  EXPECT_EQ(highestRunnablePriority, 0);
  // ...until the runLists Array is found at another address.
  Oop lists = slot(scheduler(), schedRunListsSlot);
  ObjectHeader *copy = oldObject(sysOop(arrayClassX), priorities);
  // The copy refers to the same list objects, so low is still in list 2 and just the address of
  // the Array differs.
  for (int p = 0; p < priorities; p++) slotsOf(copy)[p] = slot(lists, (uint32_t)p);
  slotsOf(hdr(scheduler()))[schedRunListsSlot] = oopOf(copy);
  EXPECT_EQ(removeHighestRunnableProcess(), low);
  // The cache holds the address of the Array's body, not its oop. A mismatch makes the search
  // start from the top again, which is how it finds low and leaves the bound at 2.
  EXPECT_EQ(cachedRunLists, copy->dataPtr);
  EXPECT_EQ(highestRunnablePriority, 2);
}

// A switch is worth asking for when the woken process outranks the active one, as 5 does 4, or
// when there is no active process; an equal priority, 4 against 4, is not enough.
TEST_F(Scheduler, AsynchSignalCountsOrWakesAndAsksForASwitchOnlyWhenItMatters) {
  struct Case {
    int waiter;  // priority of the waiter, 0 for none
    int active;  // priority of the active process, 0 for none
    bool switchRequested;
  } cases[] = {{0, 4, false}, {4, 4, false}, {3, 4, false}, {5, 4, true}, {2, 0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "waiter " << c.waiter << " active " << c.active);
    // The request flag outlives a case, so it is cleared to make the last check speak of this case
    // alone.
    clearRequest(reqProcessSwitch);
    setActive(c.active ? idle(c.active) : nil());
    // Starts with two excess signals, so that the case without a waiter shows a count going from 2
    // to 3.
    Oop sem = semaphore(2);
    Oop waiter = c.waiter ? idle(c.waiter) : 0;
    if (waiter) {
      // A Semaphore with a waiter has no signals left over, so the count is put to 0 before the
      // waiter enters.
      slotsOf(hdr(sem))[semExcessSignalsSlot] = smi(0);
      enqueue(sem, waiter);
    }
    asynchSignal(sem);
    if (waiter) {
      EXPECT_EQ(slot(sem, semExcessSignalsSlot), smi(0));
      EXPECT_EQ(members(runList(c.waiter)).back(), waiter);
      EXPECT_EQ(slot(waiter, procMyListSlot), runList(c.waiter));
      // The bound must reach at least the woken process's priority, because a search starting
      // below it would pass the process by.
      EXPECT_GE(highestRunnablePriority, c.waiter);
      // The run lists are shared by all the cases, so the woken process is taken out again.
      removeProcessFromList(runList(c.waiter), waiter);
    } else {
      EXPECT_EQ(slot(sem, semExcessSignalsSlot), smi(3));
    }
    EXPECT_EQ(isRequested(reqProcessSwitch) != 0, c.switchRequested);
  }
}

TEST_F(Scheduler, ThePriorityOfTheActiveProcessFromNativeCode) {
  Oop p = idle(5);
  setActive(p);
  EXPECT_EQ(highestProcessPriority(), smi(priorities));
  // The answer is the priority before the change: 5 here, and the highest priority in the next
  // call, which lowers it to 2.
  EXPECT_EQ(requestActiveProcessPriority(smi(priorities)), smi(5));
  EXPECT_FALSE(isRequested(reqProcessSwitch)) << "raised: nothing to switch to";
  EXPECT_EQ(requestActiveProcessPriority(smi(2)), smi(priorities));
  EXPECT_TRUE(isRequested(reqProcessSwitch)) << "lowered: someone may outrank it now";
  EXPECT_EQ(slot(p, procPrioritySlot), smi(2));
}

// ---- Primitives that switch nothing, called as the glue calls them.

TEST_F(Scheduler, PrimitivesThatFailOrAnswerWithoutASwitch) {
  // One process in each state that the primitives tell apart: active, waiting in a Semaphore, in a
  // run list, and in no list.
  Oop running = idle(4);
  setActive(running);
  Oop sem = semaphore();
  Oop waiting = idle(3), runnable = idle(3), suspended = idle(3);
  enqueue(sem, waiting);
  makeRunnable(runnable);
  struct Case {
    const char *what;
    int prim;
    Oop receiver;
    std::vector<Oop> args;
    bool failed;
    Oop value;
  } cases[] = {
      {"resume the active process", 87, running, {}, true, entry(pfWrongClass)},
      {"resume a runnable process", 87, runnable, {}, true, entry(pfWrongClass)},
      {"resume a waiting process", 87, waiting, {}, true, entry(pfWrongClass)},
      {"suspend a process in no list", 88, suspended, {}, true, entry(pfWrongClass)},
      {"priority not a SmallInteger", 311, runnable, {nil()}, true, entry(pfBadArgument)},
      {"priority 0", 311, runnable, {smi(0)}, true, entry(pfOutOfBounds)},
      {"priority above the highest", 311, runnable, {smi(priorities + 1)}, true, entry(pfOutOfBounds)},
      {"yield of another process", 313, runnable, {}, true, entry(pfWrongClass)},
      {"yield with nobody to yield to", 313, running, {}, false, running},
      {"abandon a suspended process", 312, suspended, {}, false, suspended},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The table gives each primitive at most one argument, so passing the first one is enough.
    PrimOutcome out = c.args.empty() ? callPrimitive(c.prim, c.receiver) : callPrimitive(c.prim, c.receiver, {c.args[0]});
    EXPECT_EQ(out.failed, c.failed);
    EXPECT_EQ(out.value, c.value);
    if (c.failed) {
      // A failure reports the number of arguments of the call, which is 1 for the priority changes
      // and 0 for the others.
      EXPECT_EQ(out.failNumArgs, c.args.size());
    }
  }
  // Nothing moved.
  EXPECT_EQ(members(sem), std::vector<Oop>{waiting});
  // The rejected priorities 0 and priorities + 1 must leave the process in list 3, and so must the
  // rejected resume and yield.
  EXPECT_EQ(members(runList(3)), std::vector<Oop>{runnable});
  EXPECT_EQ(active(), running);
  // Abandoning reports the process as terminated even though it was in no list.
  EXPECT_TRUE(terminated == std::vector<Oop>{suspended});
}

TEST_F(Scheduler, PriorityChangesOfOtherProcessesAnswerTheActiveProcessPriority) {
  Oop running = idle(5);
  setActive(running);
  Oop sem = semaphore();
  Oop w1 = idle(2), w2 = idle(2), w3 = idle(2);
  for (Oop p : {w1, w2, w3}) enqueue(sem, p);
  Oop r1 = idle(3), r2 = idle(4), r3 = idle(4);
  for (Oop p : {r1, r2, r3}) makeRunnable(p);

  // A waiter keeps its place in the Semaphore.
  PrimOutcome out = callPrimitive(311, w2, {smi(7)});
  EXPECT_FALSE(out.failed);
  // The answer is 5, the active process's priority, and not the 2 that w2 had before.
  EXPECT_EQ(out.value, smi(5));
  EXPECT_EQ(slot(w2, procPrioritySlot), smi(7));
  // The order in a Semaphore is the order of arrival, so w2 stays in the middle with priority 7;
  // priority counts when a waiter is chosen for removal.
  EXPECT_EQ(members(sem), (std::vector<Oop>{w1, w2, w3}));

  // A runnable process moves to the end of its new run list.
  out = callPrimitive(311, r1, {smi(4)});
  EXPECT_EQ(out.value, smi(5));
  EXPECT_EQ(members(runList(3)), std::vector<Oop>{});
  EXPECT_EQ(members(runList(4)), (std::vector<Oop>{r2, r3, r1}));
  EXPECT_EQ(slot(r1, procMyListSlot), runList(4));

  // Suspend and abandon take processes out of their lists, keeping their contexts.
  Oop context = slot(r2, suspendedCtxX);
  out = callPrimitive(88, r2);
  EXPECT_EQ(out.value, r2);
  // The list was r2, r3, r1; taking out its head leaves the other two in order.
  EXPECT_EQ(members(runList(4)), (std::vector<Oop>{r3, r1}));
  EXPECT_EQ(slot(r2, procMyListSlot), nil());
  EXPECT_EQ(slot(r2, suspendedCtxX), context);
  out = callPrimitive(312, w1);
  EXPECT_EQ(out.value, w1);
  EXPECT_EQ(members(sem), (std::vector<Oop>{w2, w3}));
  // An abandoned process that was not running still has its context, so the nil test for
  // terminated processes does not apply to it; its entry in `terminated` is what shows the
  // outcome.
  EXPECT_NE(slot(w1, suspendedCtxX), nil());
  EXPECT_EQ(terminated, std::vector<Oop>{w1});
}

TEST_F(Scheduler, ASignalWithNoWaiterIsCountedAndTheNextWaitConsumesIt) {
  setActive(idle(4));
  Oop sem = semaphore();
  EXPECT_EQ(callPrimitive(85, sem).value, sem);
  EXPECT_EQ(callPrimitive(85, sem).value, sem);
  EXPECT_EQ(slot(sem, semExcessSignalsSlot), smi(2));
  // With two signals counted, the wait takes one and answers the Semaphore at once, leaving 1.
  PrimOutcome out = callPrimitive(86, sem);
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.value, sem);
  EXPECT_EQ(slot(sem, semExcessSignalsSlot), smi(1));
  // The native entry uses the same count: it takes the last signal, going from 1 to 0, and answers
  // 0 since nobody has to wait.
  EXPECT_EQ(waitOnCalloutSemaphore(sem, smi(9)), 0u);
  EXPECT_EQ(slot(sem, semExcessSignalsSlot), smi(0));
}

// ---- Processes that run.

TEST_F(Scheduler, AWaitWithAnExcessSignalContinuesWithoutASwitch) {
  Oop sem = semaphore();
  Oop other = idle(4);
  makeRunnable(other);
  // The signal finds no waiter and raises the count to 1; the wait takes it back to 0 and goes on,
  // so the recorded result is the Semaphore and the mark 1 follows.
  Oop p = process(4, {call(prims[85], sem), call(prims[86], sem), recordResult(), record(smi(1))});
  setActive(p);
  run();
  EXPECT_EQ(log, (std::vector<Oop>{sem, smi(1)}));
  EXPECT_EQ(active(), p);
  // The other process has the same priority and was runnable throughout, but neither primitive
  // gives it a turn.
  EXPECT_EQ(members(runList(4)), std::vector<Oop>{other});
  EXPECT_EQ(slot(sem, semExcessSignalsSlot), smi(0));
}

TEST_F(Scheduler, WaitersAreWokenByPriorityAndInTheOrderTheyWaited) {
  Oop sem = semaphore(), parked = semaphore();
  auto waiter = [&](int priority, int id) {
    // Each waiter ends by waiting on `parked`, which nobody signals, so control goes back to the
    // signaller and the order in `parked` repeats the order of waking.
    return process(priority, {call(prims[86], sem), record(smi(id)), call(prims[86], parked)});
  };
  Oop w1 = waiter(3, 1), w2 = waiter(3, 2), w3 = waiter(4, 3);
  Oop signaller = process(2, {call(prims[85], sem), call(prims[85], sem), call(prims[85], sem), record(smi(0))});
  // w1 runs first and waits, then w3 (higher), then w2: the Semaphore holds w1, w3, w2.
  setActive(w1);
  makeRunnable(w2);
  makeRunnable(w3);
  makeRunnable(signaller);
  run();
  // The first signal wakes w3, of priority 4, then the next two wake w1 and w2, of priority 3, in
  // order of arrival. Each outranks the signaller and runs before its next signal, so 0 comes
  // last.
  EXPECT_EQ(log, (std::vector<Oop>{smi(3), smi(1), smi(2), smi(0)}));
  EXPECT_EQ(members(parked), (std::vector<Oop>{w3, w1, w2}));
  EXPECT_EQ(active(), signaller);
}

TEST_F(Scheduler, ASignalPreemptsOnlyForAWaiterOfHigherPriority) {
  for (int waiterPriority : {4, 5}) {
    SCOPED_TRACE(waiterPriority);
    log.clear();
    Oop sem = semaphore(), parked = semaphore();
    Oop waiter = process(waiterPriority, {call(prims[86], sem), record(smi(waiterPriority)), call(prims[86], parked)});
    Oop signaller = process(4, {call(prims[85], sem), record(smi(0)), leave()});
    // The waiter starts as the active process so that it is already in the Semaphore when the
    // signaller gets its turn.
    setActive(waiter);
    makeRunnable(signaller);
    run();
    if (waiterPriority == 4) {
      // No switch: the signaller goes on; the woken waiter waits its turn.
      EXPECT_EQ(log, (std::vector<Oop>{smi(0)}));
      EXPECT_EQ(members(runList(4)), std::vector<Oop>{waiter});
      // Left in list 4, this waiter would stand ahead of the signaller of the second round and run
      // before it.
      removeProcessFromList(runList(4), waiter);
    } else {
      // The waiter ran first, and the preempted signaller came back first of its priority.
      EXPECT_EQ(log, (std::vector<Oop>{smi(5), smi(0)}));
      EXPECT_TRUE(members(runList(4)).empty());
      EXPECT_EQ(members(parked), std::vector<Oop>{waiter});
    }
    EXPECT_EQ(active(), signaller);
  }
}

TEST_F(Scheduler, APreemptedProcessIsFirstInItsRunList) {
  Oop sem = semaphore(), parked = semaphore();
  Oop other = process(4, {record(smi(2))});
  Oop waiter = process(5, {call(prims[86], sem), record(smi(5)), call(prims[86], parked)});
  // The high waiter leaves the signaller first in list 4, ahead of `other`;
  // when it parks, the signaller continues before `other` runs.
  Oop signaller = process(4, {call(prims[85], sem), record(smi(4))});
  setActive(waiter);
  makeRunnable(signaller);
  makeRunnable(other);
  run();
  // After the signal list 4 is signaller, other. Had the signaller gone to the end instead, 2
  // would follow 5 here.
  EXPECT_EQ(log, (std::vector<Oop>{smi(5), smi(4)}));
  EXPECT_EQ(members(runList(4)), std::vector<Oop>{other});
}

TEST_F(Scheduler, AWaiterThatIsSuspendedAndResumedWaitsAgain) {
  Oop sem = semaphore();
  // The mark 99 can be logged only once the wait has completed, so its absence shows that the
  // resumed process is waiting again.
  Oop waiter = process(5, {call(prims[86], sem), record(smi(99))});
  Oop controller = process(3, {call(prims[88], waiter), recordResult(), call(prims[87], waiter), recordResult(),
                               record(smi(1))});
  setActive(waiter);
  makeRunnable(controller);
  run();
  // Resumed, the waiter outranked the controller, ran its wait again and
  // went back to the Semaphore; it never recorded.
  EXPECT_EQ(log, (std::vector<Oop>{waiter, waiter, smi(1)}));
  EXPECT_EQ(members(sem), std::vector<Oop>{waiter});
  // Suspending cleared myList; running the wait a second time has set it to the Semaphore again.
  EXPECT_EQ(slot(waiter, procMyListSlot), sem);
  EXPECT_EQ(active(), controller);
  // A signal now completes that wait.
  log.clear();
  Oop signaller = process(2, {call(prims[85], sem), record(smi(2))});
  setActive(signaller);
  // The controller was left as the active process by the first run; a nil context makes it count
  // as terminated from here on.
  slotsOf(hdr(controller))[suspendedCtxX] = nil();
  run();
  // The signal of the priority 2 process lets the waiter, at 5, run at once, so the signaller does
  // not reach its mark 2.
  EXPECT_EQ(log, (std::vector<Oop>{smi(99)}));
  EXPECT_EQ(active(), waiter);
}

TEST_F(Scheduler, LoweringTheActivePrioritySwitchesToAnOutrankingProcess) {
  Oop other = process(4, {record(smi(4))});
  Oop self = idle(6);
  // The script names its own process as an argument, so the process has to exist before the script
  // can be built and is given its context afterwards.
  slotsOf(hdr(self))[suspendedCtxX] = startContext(scriptMethod(
      {call(prims[311], other, smi(5)), recordResult(), call(prims[311], self, smi(3)), recordResult(), record(smi(3))}));
  setActive(self);
  makeRunnable(other);
  run();
  // 311 on `other` answers the active process's priority (6), and moves
  // `other` to list 5; lowering itself to 3 lets `other` (5) run at once.
  EXPECT_EQ(log, (std::vector<Oop>{smi(6), smi(4)}));
  EXPECT_EQ(active(), other);
  // The process that lowered itself is filed under its new priority, 3, not under the 6 it started
  // with. The answer of its second call is not logged, as it has not run since.
  EXPECT_EQ(members(runList(3)), std::vector<Oop>{self});
  EXPECT_EQ(slot(self, procPrioritySlot), smi(3));
}

TEST_F(Scheduler, RaisingARunnableProcessAboveTheActiveOneSwitches) {
  Oop other = process(2, {record(smi(2))});
  Oop self = idle(4);
  slotsOf(hdr(self))[suspendedCtxX] =
      startContext(scriptMethod({call(prims[311], other, smi(7)), recordResult(), record(smi(4))}));
  setActive(self);
  makeRunnable(other);
  run();
  // The raised process, now at 7, runs before the primitive's answer can be recorded, so neither
  // that answer nor the mark 4 shows.
  EXPECT_EQ(log, (std::vector<Oop>{smi(2)}));
  EXPECT_EQ(active(), other);
  EXPECT_EQ(members(runList(4)), std::vector<Oop>{self}) << "preempted: first of its own priority";
}

TEST_F(Scheduler, YieldLetsEqualProcessesTakeTurns) {
  Oop a = idle(3), b = idle(3);
  // A yielding process goes behind its equals, so a and b alternate: a logs 1, b logs 2, a logs
  // the answer of its yield and 3, b logs 4, and a leaves.
  slotsOf(hdr(a))[suspendedCtxX] = startContext(
      scriptMethod({record(smi(1)), call(prims[313], a), recordResult(), record(smi(3)), call(prims[313], a), leave()}));
  slotsOf(hdr(b))[suspendedCtxX] =
      startContext(scriptMethod({record(smi(2)), call(prims[313], b), record(smi(4)), call(prims[313], b), leave()}));
  setActive(a);
  makeRunnable(b);
  run();
  // The entry a is the answer of its first yield, which is the receiver. b does not record its
  // answers, so there is no entry for them.
  EXPECT_EQ(log, (std::vector<Oop>{smi(1), smi(2), a, smi(3), smi(4)}));
  EXPECT_EQ(active(), a);
  EXPECT_EQ(members(runList(3)), std::vector<Oop>{b});
}

TEST_F(Scheduler, SuspendingAndAbandoningTheActiveProcessRunTheNextOne) {
  for (int prim : {88, 312}) {
    SCOPED_TRACE(prim);
    log.clear();
    // Both rounds use the same record of terminated processes, so it is emptied along with the
    // log.
    terminated.clear();
    Oop next = process(2, {record(smi(2))});
    Oop self = idle(5);
    slotsOf(hdr(self))[suspendedCtxX] = startContext(scriptMethod({call(prims[prim], self), record(smi(5))}));
    setActive(self);
    makeRunnable(next);
    run();
    // The active process stops inside the primitive, so its mark 5 must not appear; the lower
    // process at 2 is the best one left.
    EXPECT_EQ(log, (std::vector<Oop>{smi(2)}));
    EXPECT_EQ(active(), next);
    EXPECT_EQ(slot(self, procMyListSlot), nil());
    if (prim == 312) {
      // Abandoning the active process leaves it without a context, whereas a process abandoned
      // while it waits keeps its own.
      EXPECT_EQ(slot(self, suspendedCtxX), nil());
      EXPECT_EQ(terminated, std::vector<Oop>{self});
      continue;
    }
    // The suspended process resumes where it stopped, answering itself.
    ASSERT_NE(slot(self, suspendedCtxX), nil());
    log.clear();
    // At priority 1 the resumer is outranked by the process it resumes, at 5, which therefore runs
    // before the resumer's mark 1.
    Oop resumer = process(1, {call(prims[87], self), record(smi(1))});
    setActive(resumer);
    run();
    EXPECT_EQ(log, (std::vector<Oop>{smi(5)}));
    EXPECT_EQ(active(), self);
  }
}

TEST_F(Scheduler, ATerminatedProcessInARunListIsDroppedAndTheNextOneRuns) {
  Oop sem = semaphore();
  Oop dead = idle(3);
  slotsOf(hdr(dead))[suspendedCtxX] = nil();
  Oop next = process(3, {record(smi(3))});
  // Nothing signals this Semaphore, so the wait forces a search of the run lists, where dead
  // stands before next in list 3.
  Oop self = process(5, {call(prims[86], sem)});
  setActive(self);
  makeRunnable(dead);
  makeRunnable(next);
  run();
  EXPECT_EQ(log, (std::vector<Oop>{smi(3)}));
  EXPECT_EQ(terminated, std::vector<Oop>{dead});
  EXPECT_EQ(slot(dead, procMyListSlot), nil());
}

// ---- The idle loop.

int blockCalls;
// The hooks and request servers are plain function pointers without a context argument, so what
// they share with the tests lives at namespace scope. Each test resets what it uses.
Oop idleSemaphore;
std::vector<std::pair<Oop, StackPage *>> seenWhileIdle;
Oop seenActive() { return slotsOf(hdr(sysOop(schedulerOopX)))[schedActiveProcessSlot]; }
// Stands in for the wait for an event and returns at once. The first return brings no request, so
// the loop has to block again; the second raises the request whose server signals the Semaphore.
void countingBlock() {
  seenWhileIdle.push_back({seenActive(), currentStack});
  if (++blockCalls == 2) setRequest(reqUserPoll);
}
void signalFromServer() { asynchSignal(idleSemaphore); }
int serverCalls;
// Raises its own request again on the first two calls, so the idle loop has to keep serving until
// the third call makes a process runnable.
void signalOnThirdServe() {
  if (++serverCalls < 3) {
    setRequest(reqUserPoll);
    return;
  }
  asynchSignal(idleSemaphore);
}

TEST_F(Scheduler, WithNothingRunnableTheEngineBlocksAndServesRequestsUntilAProcessIsRunnable) {
  blockCalls = 0;
  seenWhileIdle.clear();
  idleSemaphore = semaphore();
  pdBlockUntilEvent = countingBlock;
  requestServers[reqUserPoll] = signalFromServer;
  // The sole process waits on an empty Semaphore, which leaves the engine with nothing to run and
  // puts it in the idle loop.
  Oop p = process(4, {call(prims[86], idleSemaphore), recordResult()});
  setActive(p);
  run();
  EXPECT_EQ(blockCalls, 2);
  for (auto [active, page] : seenWhileIdle) {
    // While idle there is neither an active process nor a current stack page, so code called from
    // the loop must not rely on either.
    EXPECT_EQ(active, nil());
    EXPECT_EQ(page, nullptr);
  }
  EXPECT_EQ(log, std::vector<Oop>{idleSemaphore});
  EXPECT_EQ(active(), p);
  EXPECT_FALSE(isRequested(reqProcessSwitch)) << "the switch that the signal asked for was acknowledged";
}

// Two separate reasons not to block: an option that forbids it, tested with a request that needs
// three servings, and a pending threaded call, tested with the ordinary options.
TEST_F(Scheduler, TheIdleLoopDoesNotBlockWhenToldNotToOrWithAThreadedCallPending) {
  for (bool threadedCall : {false, true}) {
    SCOPED_TRACE(threadedCall);
    log.clear();
    blockCalls = serverCalls = 0;
    idleSemaphore = semaphore();
    pdBlockUntilEvent = countingBlock;
    // Starts from the saved options in both rounds, so the flag set for the first one does not
    // carry over to the second.
    qvtOptions = threadedCall ? savedOptions : (savedOptions | qoNeverBlockIdle);
    int request = threadedCall ? reqThreadedCalls : reqUserPoll;
    requestServers[request] = threadedCall ? signalFromServer : signalOnThirdServe;
    // Raised just before the wait, so that only the idle loop serves it.
    Oop p = process(4, {call(raiseMethod, smi(request)), call(prims[86], idleSemaphore), record(smi(7))});
    setActive(p);
    run();
    // A single call of the blocking hook would mean that the loop slept although it was told to
    // keep going.
    EXPECT_EQ(blockCalls, 0);
    EXPECT_EQ(log, std::vector<Oop>{smi(7)});
    if (!threadedCall) {
      EXPECT_EQ(serverCalls, 3);
    }
  }
}

// ---- The start of the image's process.

TEST_F(Scheduler, TheStartTakesTheHighestRunnableProcessWhenNoneIsActive) {
  Oop low = process(2, {record(smi(2))});
  Oop high = process(6, {record(smi(6))});
  makeRunnable(low);
  makeRunnable(high);
  // Enters through rebootSystem with no active process set, so the start has to choose from the
  // run lists: 6 before 2.
  run(rebootSystem);
  EXPECT_EQ(log, std::vector<Oop>{smi(6)});
  EXPECT_EQ(active(), high);
  // Once started, the process no longer holds a suspended context; nil here goes with being
  // active, not with being terminated.
  EXPECT_EQ(slot(high, suspendedCtxX), nil());
  EXPECT_EQ(members(runList(2)), std::vector<Oop>{low});
}

TEST_F(Scheduler, AProcessStoppedAfterAPrimitiveCallDeliversTheAnswerToItsSender) {
  // The snapshot's method: bytecodes with the primitive marker after a
  // one-byte header; its context stands at pc 4 with the answer on top.
  ObjectHeader *bytecodes = allocInOldSpace(sysOop(byteArrayClassX), 0, 4, flagsBytes, 0, 0);
  // Index 1 is the byte after the one-byte header, where the primitive marker is expected.
  bytesOf(bytecodes)[1] = 254;
  Oop method = methodObject(oopOf(bytecodes));
  HandMethod sender = scriptMethod({recordResult(), record(smi(1))});
  Oop senderContext = startContext(sender);
  ObjectHeader *stack = oldObject(sysOop(arrayClassX), 12);
  // The value 41 lies below the answer; it is there to show that the top of the stack, and not its
  // first slot, is delivered.
  slotsOf(stack)[0] = smi(41);
  slotsOf(stack)[1] = smi(42);
  ObjectHeader *context = oldObject(sysOop(methodContextClassX), contextSlotCount);
  Oop *s = slotsOf(context);
  s[ctxMethod] = method;
  s[ctxPc] = smi(4);
  s[ctxSender] = senderContext;
  s[ctxReceiver] = nil();
  // With a depth of 2 the top is index 1 of the stack Array, which holds 42.
  s[ctxSp] = smi(2);
  s[ctxStack] = oopOf(stack);
  Oop p = idle(3);
  slotsOf(hdr(p))[suspendedCtxX] = oopOf(context);
  setActive(p);
  run(rebootSystem);
  // The sender goes on as if its call had answered 42: it records that result and then its own
  // mark 1.
  EXPECT_EQ(log, (std::vector<Oop>{smi(42), smi(1)}));
  // The context has returned, so it is cut off from its sender, and its pc becomes the negated
  // entry for methods that cannot resume.
  EXPECT_EQ(s[ctxSender], nil());
  EXPECT_EQ(s[ctxPc], smi(-(int32_t)nMethodCannotResumeEntry));
  // The same context at another pc is simply resumed.
  log.clear();
  HandMethod plain = scriptMethod({record(smi(5))});
  Oop plainContext = startContext(plain);
  slotsOf(hdr(plainContext))[ctxMethod] = nmAt(plain.nm)->method;
  slotsOf(hdr(p))[suspendedCtxX] = plainContext;
  run(rebootSystem);
  EXPECT_EQ(log, std::vector<Oop>{smi(5)});
}

TEST_F(Scheduler, AnImageWithoutRunnableProcessesCannotStart) {
  Oop dead = idle(3);
  slotsOf(hdr(dead))[suspendedCtxX] = nil();
  // The run list is not empty, but its one process has no context, so the search drops it and the
  // start finds nobody to activate.
  makeRunnable(dead);
  // The death test matches its pattern against stderr alone, so stdout is pointed there first. The
  // statement runs in a child process, which leaves the test program's own output as it was.
  EXPECT_EXIT((dup2(2, 1), rebootSystem()), testing::ExitedWithCode(9),
              "Fatal error: Image has no processes ready to be activated\\.");
}

}  // namespace

// The process scheduler: run lists, the transfer between processes, the
// idle loop, signals from native code, and the start of the image's process.
//
// Scheduling is preemptive by priority only. The engine keeps no scheduler
// state of its own besides highestRunnablePriority and cachedRunLists: every
// process, list and semaphore is an image object, and every store of an
// object into one of them runs the store check.
//
// Invariants:
// - no run list above highestRunnablePriority holds a process (every append
//   to a run list raises the bound first);
// - a process in a list has myList set to that list; a process in no list
//   has nextLink and myList nil;
// - the running process is in no list; activeProcess is nil only while the
//   transfer looks for a runnable process (then currentStack is null too).
//
// When no process is runnable and nothing outside the image can signal a
// Semaphore any more (no timer, no waited descriptor, no signal Semaphore,
// no child to report, no threaded call, no pending request), no process can
// ever run again: the engine ends instead of sleeping for ever, with the
// status the image left in the scheduler (0 when none).
//
// A switch always ends by resuming the chosen process's context and leaving
// C through the glue (backToNcode): the C frames of the switching code are
// abandoned, so the transfer, processSwitch and rebootSystem never return.
#include "mman/mmProcess.h"

#include <cstdio>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "ext/exStart.h"
#include "ext/exThapi.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"
#include "stack/contextChain.h"
#include "stack/glue.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/methodHeader.h"
#include "tran/primCall.h"

static const char reportedPath[] = "src/mman/mmProcess";

int32_t highestRunnablePriority = 0;
uint32_t cachedRunLists = 0;

namespace {

void put(Oop object, uint32_t slot, Oop value, int line = __builtin_LINE()) {
  storeSlot(hdr(object), slot, value, reportedPath, line);
}

Oop firstLink(Oop list) { return processSlot(list, listFirstLinkSlot); }
Oop lastLink(Oop list) { return processSlot(list, listLastLinkSlot); }
Oop nextLink(Oop process) { return processSlot(process, procNextLinkSlot); }

void raiseHighestRunnable(int32_t priority) {
  if (priority > highestRunnablePriority) highestRunnablePriority = priority;
}

bool isPointerHeapObject(Oop o) { return isHeapOop(o) && o != nilOop() && hasPointers(hdr(o)); }

// The runLists Array as the image left it: no priorities when it is none.
int32_t priorityCount() {
  Oop lists = runLists();
  return isPointerHeapObject(lists) ? (int32_t)slotCount(hdr(lists)) : 0;
}

// Takes the first process of a list out of it.
Oop removeFirst(Oop list) {
  Oop nil = nilOop();
  Oop process = firstLink(list);
  if (process == lastLink(list)) {
    put(list, listFirstLinkSlot, nil);
    put(list, listLastLinkSlot, nil);
  } else {
    put(list, listFirstLinkSlot, nextLink(process));
  }
  put(process, procNextLinkSlot, nil);
  put(process, procMyListSlot, nil);
  return process;
}

// The bytecodes of the method begin with the primitive marker.
bool methodStartsWithPrimitive(Oop method) {
  if (!isHeapOop(method) || !hasPointers(hdr(method)) || slotCount(hdr(method)) < 1) return false;
  Oop bytecodes = processSlot(method, 0);
  if (isImmediate(bytecodes)) return (bytecodes >> 24) == mhPrimitiveMarker;
  ObjectHeader *b = hdr(bytecodes);
  if (hasPointers(b)) return false;
  uint32_t size = byteSize(b);
  const uint8_t *bytes = bytesOf(b);
  uint32_t at = size >= 1 && (bytes[0] & mhLongForm) ? 4 : 1;
  return at < size && bytes[at] == mhPrimitiveMarker;
}

// A stable context that stands just after its method's primitive call, with
// the primitive's answer on top of its stack and a sender to deliver it to.
bool stoppedAfterPrimitiveCall(Oop context) {
  if (!isHeapOop(context) || context == nilOop() || isHybridClassWord(hdr(context)->classWord)) return false;
  if (!hasPointers(hdr(context)) || slotCount(hdr(context)) < contextSlotCount) return false;
  Oop *slots = contextSlots(context);
  Oop stack = slots[ctxStack];
  int32_t sp = isSmallInteger(slots[ctxSp]) ? smallIntegerValue(slots[ctxSp]) : 0;
  bool hasAnswer = isHeapOop(stack) && stack != nilOop() && hasPointers(hdr(stack)) && sp >= 1 &&
                   (uint32_t)sp <= slotCount(hdr(stack));
  return slots[ctxPc] == smallIntegerOop(4) && hasAnswer && isHeapOop(slots[ctxSender]) &&
         slots[ctxSender] != nilOop() && methodStartsWithPrimitive(slots[ctxMethod]);
}

// The waits that can still end: only the real idle wait is judged (a test's
// hook may stand for sources the engine cannot see).
bool nothingCanWake() {
  return pdBlockUntilEvent == pdOwnIdleWait && !anyAsyncRequests() && !isRequested(reqThreadedCalls) &&
         !pdAnyWakeSource();
}

// lastOneWaits: the process that ran last went to wait (or was suspended)
// rather than ending, so it waits for ever: said on standard error.
[[noreturn]] void endForLackOfProcesses(bool lastOneWaits) {
  Oop scheduler = schedulerOop();
  int32_t status = 0;
  if (slotCount(hdr(scheduler)) > schedExitStatusSlot) {
    Oop recorded = processSlot(scheduler, schedExitStatusSlot);
    if (isSmallInteger(recorded)) status = smallIntegerValue(recorded);
  }
  if (lastOneWaits) {
    fputs("No process can run any more: the last one waits for a signal that nothing can send.\n", stderr);
    fflush(stderr);
    if (status == 0) status = 1;
  }
  vmExit((uint32_t)status);
}

[[noreturn]] void noProcesses() {
  reportFatal("Image has no processes ready to be activated.", esFatal | esCauseUser, reportedPath, __LINE__);
}

}  // namespace

Oop schedulerOop(void) { return sysOop(schedulerOopX); }
Oop activeProcess(void) { return processSlot(schedulerOop(), schedActiveProcessSlot); }
Oop runLists(void) { return processSlot(schedulerOop(), schedRunListsSlot); }

int32_t processPriority(Oop process) {
  Oop p = processSlot(process, procPrioritySlot);
  return isSmallInteger(p) ? smallIntegerValue(p) : 1;
}

// A priority the image got wrong must not index outside the runLists Array.
Oop runListAt(int32_t priority) {
  int32_t count = priorityCount();
  if (count < 1) return 0;
  if (priority > count) priority = count;
  if (priority < 1) priority = 1;
  Oop list = processSlot(runLists(), (uint32_t)priority - 1);
  return isListShaped(list) ? list : 0;
}

bool isSemaphore(Oop list) { return isKindOf(list, sysOop(semaphoreClassX)) != 0; }

// Objects bound to frames keep their slots elsewhere: never links.
bool isProcessShaped(Oop o) {
  return isPointerHeapObject(o) && !isHybridClassWord(hdr(o)->classWord) && slotCount(hdr(o)) > procMyListSlot;
}
bool isListShaped(Oop o) {
  return isPointerHeapObject(o) && !isHybridClassWord(hdr(o)->classWord) && slotCount(hdr(o)) > listLastLinkSlot;
}

bool isSoundList(Oop list) {
  if (!isListShaped(list)) return false;
  Oop nil = nilOop(), last = nil;
  ChainCycleGuard guard;
  for (Oop p = firstLink(list); p != nil; p = nextLink(p)) {
    if (!isProcessShaped(p) || guard.cycled(p)) return false;
    last = p;
  }
  return last == nil || lastLink(list) == last;
}

bool isResumableContext(Oop context) { return context == nilOop() || isWholeContext(context); }

void appendProcessToList(Oop list, Oop process) {
  if (!isSemaphore(list)) raiseHighestRunnable(processPriority(process));
  put(process, procNextLinkSlot, nilOop());
  if (firstLink(list) == nilOop())
    put(list, listFirstLinkSlot, process);
  else
    put(lastLink(list), procNextLinkSlot, process);
  put(list, listLastLinkSlot, process);
  put(process, procMyListSlot, list);
}

extern "C" {

Oop highestProcessPriority(void) { return smallIntegerOop(priorityCount()); }

void removeProcessFromList(Oop list, Oop process) {
  Oop nil = nilOop();
  Oop previous = nil;
  Oop p = firstLink(list);
  while (p != nil && p != process) {
    previous = p;
    p = nextLink(p);
  }
  if (p == nil) return;
  Oop next = nextLink(process);
  if (previous == nil)
    put(list, listFirstLinkSlot, next);
  else
    put(previous, procNextLinkSlot, next);
  if (lastLink(list) == process) put(list, listLastLinkSlot, previous);
  put(process, procNextLinkSlot, nil);
}

Oop highestPriorityWaiter(Oop list) {
  Oop nil = nilOop();
  Oop best = nil;
  int32_t bestPriority = 0;
  for (Oop p = firstLink(list); p != nil; p = nextLink(p)) {
    int32_t priority = processPriority(p);
    if (best == nil || priority > bestPriority) {
      best = p;
      bestPriority = priority;
    }
  }
  return best;
}

// Takes a waiter (found by highestPriorityWaiter) out of its list.
Oop takeWaiter(Oop list, Oop waiter) {
  if (waiter == nilOop()) return waiter;
  removeProcessFromList(list, waiter);
  put(waiter, procMyListSlot, nilOop());
  return waiter;
}

Oop removeHighestPriorityProcess(Oop list) { return takeWaiter(list, highestPriorityWaiter(list)); }

Oop removeHighestRunnableProcess(void) {
  Oop lists = runLists();
  int32_t count = priorityCount();
  if (count && hdr(lists)->dataPtr != cachedRunLists) {
    highestRunnablePriority = count;
    cachedRunLists = hdr(lists)->dataPtr;
  }
  Oop nil = nilOop();
  for (int32_t priority = highestRunnablePriority < count ? highestRunnablePriority : count; priority >= 1;
       priority--) {
    Oop list = processSlot(lists, (uint32_t)priority - 1);
    if (!isListShaped(list)) continue;
    while (firstLink(list) != nil) {
      // A link the image broke ends the list there (taking a process sets
      // its nextLink to nil, so a chain that comes round ends too).
      if (!isProcessShaped(firstLink(list))) {
        put(list, listFirstLinkSlot, nil);
        put(list, listLastLinkSlot, nil);
        break;
      }
      Oop process = removeFirst(list);
      Oop context = processSlot(process, suspendedCtxX);
      if (context != nil && isResumableContext(context)) {
        highestRunnablePriority = priority;
        return process;
      }
      // Terminated, or left with no context it can run in: dropped.
      NBAPICheckProcessTermination(process);
    }
  }
  highestRunnablePriority = 0;
  return 0;
}

void transferToNextProcess(int abandon) {
  Oop nil = nilOop();
  Oop scheduler = schedulerOop();
  Oop active = activeProcess();
  if (active != nil) put(active, suspendedCtxX, abandon ? nil : suspendTopContext());
  bool lastOneWaits = active != nil && !abandon;
  Oop next;
  while (!(next = removeHighestRunnableProcess())) {
    put(scheduler, schedActiveProcessSlot, nil);
    currentStack = nullptr;
    if (nothingCanWake()) endForLackOfProcesses(lastOneWaits);
    if (!isRequested(reqThreadedCalls) && !(qvtOptions & qoNeverBlockIdle)) pdBlockUntilEvent();
    handleAsyncRequests();
  }
  clearRequest(reqProcessSwitch);
  put(scheduler, schedActiveProcessSlot, next);
  Oop context = processSlot(next, suspendedCtxX);
  put(next, suspendedCtxX, nil);
  resumeContext(context);
  backToNcode();
}

void processSwitch(void) {
  Oop active = activeProcess();
  Oop list = active != nilOop() ? runListAt(processPriority(active)) : 0;
  if (list) {
    int32_t priority = processPriority(active);
    Oop first = firstLink(list);
    put(active, procNextLinkSlot, first);
    if (first == nilOop()) put(list, listLastLinkSlot, active);
    put(list, listFirstLinkSlot, active);
    put(active, procMyListSlot, list);
    raiseHighestRunnable(priority);
  }
  transferToNextProcess(0);
}

Oop signalSemaphore(Oop semaphore) {
  Oop nil = nilOop();
  if (!isSoundList(semaphore) || slotCount(hdr(semaphore)) <= semExcessSignalsSlot) return 0;
  if (firstLink(semaphore) == nil) {
    Oop excess = processSlot(semaphore, semExcessSignalsSlot);
    int32_t count = isSmallInteger(excess) ? smallIntegerValue(excess) : 0;
    if (count < smallIntegerMax) count++;
    put(semaphore, semExcessSignalsSlot, smallIntegerOop(count));
    return nil;
  }
  Oop process = highestPriorityWaiter(semaphore);
  Oop list = runListAt(processPriority(process));
  if (!list || !isSoundList(list)) return 0;
  takeWaiter(semaphore, process);
  appendProcessToList(list, process);
  // The wait it was suspended in answers the Semaphore instead of waiting again.
  Oop context = processSlot(process, suspendedCtxX);
  if (context != nil && isWholeContext(context)) convertRestartToReturn(context);
  return process;
}

void asynchSignal(Oop semaphore) {
  Oop nil = nilOop();
  Oop woken = signalSemaphore(semaphore);
  if (!woken || woken == nil) return;
  Oop active = activeProcess();
  if (active == nil || processPriority(woken) > processPriority(active)) setRequest(reqProcessSwitch);
}

Oop waitOnCalloutSemaphore(Oop semaphore, Oop value) {
  Oop excess = processSlot(semaphore, semExcessSignalsSlot);
  if (isSmallInteger(excess) && excess != smallIntegerOop(0)) {
    put(semaphore, semExcessSignalsSlot, smallIntegerOop(smallIntegerValue(excess) - 1));
    return 0;
  }
  appendProcessToList(semaphore, activeProcess());
  commitPrimitiveWithRestart(value);
  transferToNextProcess(0);
}

Oop requestActiveProcessPriority(Oop priority) {
  Oop active = activeProcess();
  Oop old = processSlot(active, procPrioritySlot);
  put(active, procPrioritySlot, priority);
  if ((uint32_t)priority < (uint32_t)old) setRequest(reqProcessSwitch);
  return old;
}

void rebootSystem(void) {
  Oop nil = nilOop();
  // An image may be saved without a scheduler (its registry slot nil): it
  // has no process to resume, and nothing below may read one.
  Oop scheduler = schedulerOop();
  if (!isPointerHeapObject(scheduler) || slotCount(hdr(scheduler)) <= schedActiveProcessSlot) noProcesses();
  Oop process = activeProcess();
  // An active process without a context cannot be resumed: it is dropped
  // as a terminated process in a run list would be.
  if (process != nil && (!isProcessShaped(process) || processSlot(process, suspendedCtxX) == nil ||
                         !isResumableContext(processSlot(process, suspendedCtxX)))) {
    NBAPICheckProcessTermination(process);
    process = nil;
  }
  if (process == nil) {
    process = removeHighestRunnableProcess();
    if (!process) noProcesses();
    put(schedulerOop(), schedActiveProcessSlot, process);
  }
  Oop context = processSlot(process, suspendedCtxX);
  put(process, suspendedCtxX, nil);
  if (stoppedAfterPrimitiveCall(context)) {
    // The process stopped inside a primitive (a snapshot): its answer goes
    // to the sender, and the context itself can never run again.
    Oop *slots = contextSlots(context);
    resumeContext(slots[ctxSender]);
    put(context, ctxSender, nil);
    slots[ctxPc] = smallIntegerOop(-(int32_t)nMethodCannotResumeEntry);
    StackPage *page = currentStack;
    page->savedSp -= 4;
    stackWord(page->savedSp) = topOfStack(context);
    inToNcodePopResult();
  }
  resumeContext(context);
  inToNcode();
}

}  // extern "C"

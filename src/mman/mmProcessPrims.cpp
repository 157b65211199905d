// The process and semaphore primitives: signal, wait, resume, suspend,
// priority, abandon and yield.
//
// A primitive that switches processes commits first (its answer waits in
// the committed frame) and then leaves through the transfer, which never
// comes back here; one that does not switch answers as usual. The receiver
// is checked before any of its slots is read: a Semaphore (of the registry's
// class or a subclass) or an object shaped as a Process (a priority in range,
// a list that is nil or a list), else the primitive fails with entry 4. So
// does a primitive whose lists the image broke (a link that is no process,
// a chain that comes round again, a lastLink off the chain: see
// isSoundList), and a resume of a process whose context is none the engine
// can run: they fail before anything changes.
#include "ext/exPrimUtil.h"
#include "ext/exThapi.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "stack/contexts.h"
#include "stack/frameHooks.h"
#include "stack/lookup.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/mman/mmProcessPrims";

namespace {

void put(Oop object, uint32_t slot, Oop value, int line = __builtin_LINE()) {
  storeSlot(hdr(object), slot, value, reportedPath, line);
}

Oop myList(Oop process) { return processSlot(process, procMyListSlot); }

// Takes a process out of the list it is queued in.
void leaveList(Oop process) {
  Oop list = myList(process);
  put(process, procMyListSlot, nilOop());
  removeProcessFromList(list, process);
}

bool isSemaphoreShaped(Oop o) { return isListShaped(o) && slotCount(hdr(o)) > semExcessSignalsSlot && isSemaphore(o); }
bool isSemaphoreObject(Oop o) { return isSemaphoreShaped(o) && isSoundList(o); }

bool isProcessObject(Oop o) {
  if (!isProcessShaped(o)) return false;
  Oop priority = processSlot(o, procPrioritySlot);
  if (!isSmallInteger(priority) || smallIntegerValue(priority) < 1 ||
      smallIntegerValue(priority) > smallIntegerValue(highestProcessPriority()))
    return false;
  Oop list = myList(o);
  return list == nilOop() || isSoundList(list);
}

// A context a process can be resumed in: none (a terminated process, dropped
// when its turn comes), one bound to a frame, or one whose method translates
// (resuming one that does not would end the engine).
bool mayResumeIn(Oop context) {
  if (context == nilOop() || isHybridContext(context)) return true;
  if (!isResumableContext(context)) return false;
  Oop method = contextSlots(context)[ctxMethod];
  return frameTranslatorHooks.vToNMethod(method, 0) || mustAddNMethod(method) > maxLookupCode;
}

// The run list a process of that priority joins, when it can be walked.
bool runListAcceptsAt(int32_t priority) {
  Oop list = runListAt(priority);
  return list && isSoundList(list);
}

Oop primSignal(Oop semaphore) {
  if (!isSemaphoreShaped(semaphore)) return fail(pfBadReceiver);
  // The signal walks the lists itself and changes nothing when one is broken.
  Oop woken = signalSemaphore(semaphore);
  if (!woken) return fail(pfBadReceiver);
  if (woken != nilOop() && processPriority(woken) > processPriority(activeProcess())) {
    commitPrimitive(semaphore);
    processSwitch();
  }
  return semaphore;
}

Oop primWait(Oop semaphore) {
  if (!isSemaphoreObject(semaphore)) return fail(pfBadReceiver);
  waitOnCalloutSemaphore(semaphore, semaphore);
  return semaphore;
}

Oop primResume(Oop process) {
  if (!isProcessObject(process)) return fail(pfBadReceiver);
  Oop active = activeProcess();
  if (myList(process) != nilOop() || process == active) return fail(pfWrongClass);
  if (!runListAcceptsAt(processPriority(process)) || !mayResumeIn(processSlot(process, suspendedCtxX)))
    return fail(pfBadReceiver);
  appendProcessToList(runListAt(processPriority(process)), process);
  if (processPriority(process) > processPriority(active)) {
    commitPrimitive(process);
    processSwitch();
  }
  return process;
}

Oop primSuspend(Oop process) {
  if (!isProcessObject(process)) return fail(pfBadReceiver);
  if (process == activeProcess()) {
    commitPrimitive(process);
    transferToNextProcess(0);
  }
  if (myList(process) == nilOop()) return fail(pfWrongClass);
  leaveList(process);
  return process;
}

Oop primSetPriority(Oop process, Oop value) {
  if (!isProcessObject(process)) return fail(pfBadReceiver);
  if (!isSmallInteger(value)) return fail(pfBadArgument);
  int32_t v = smallIntegerValue(value);
  if (v < 1 || v > smallIntegerValue(highestProcessPriority())) return fail(pfOutOfBounds);
  Oop active = activeProcess();
  int32_t p = processPriority(active);
  Oop answer = smallIntegerOop(p);
  if (process == active) {
    put(process, procPrioritySlot, value);
    if (v < p) {
      commitPrimitive(answer);
      processSwitch();
    }
    return answer;
  }
  Oop list = myList(process);
  if (list == nilOop() || isSemaphore(list)) {
    // A semaphore's order is not kept by priority: the waiter stays put.
    put(process, procPrioritySlot, value);
    return answer;
  }
  if (!runListAcceptsAt(v)) return fail(pfBadReceiver);
  leaveList(process);
  put(process, procPrioritySlot, value);
  appendProcessToList(runListAt(v), process);
  if (v > p) {
    commitPrimitive(answer);
    processSwitch();
  }
  return answer;
}

Oop primAbandon(Oop process) {
  if (!isProcessObject(process)) return fail(pfBadReceiver);
  NBAPICheckProcessTermination(process);
  if (process == activeProcess()) {
    // The call counts as finished and answers nothing: the process is gone.
    currentStack->receiver = 0;
    transferToNextProcess(1);
  }
  if (myList(process) != nilOop()) leaveList(process);
  return process;
}

Oop primYield(Oop process) {
  if (!isProcessObject(process)) return fail(pfBadReceiver);
  Oop active = activeProcess();
  if (process != active) return fail(pfWrongClass);
  if (!runListAcceptsAt(processPriority(active))) return fail(pfBadReceiver);
  Oop list = runListAt(processPriority(active));
  if (processSlot(list, listFirstLinkSlot) == nilOop()) return process;
  appendProcessToList(list, active);
  commitPrimitive(process);
  transferToNextProcess(0);
}

}  // namespace

void initProcessPrims(void) {
  addCPrimitive(85, primSignal, 0);
  addCPrimitive(86, primWait, 0);
  addCPrimitive(87, primResume, 0);
  addCPrimitive(88, primSuspend, 0);
  addCPrimitive(311, primSetPriority, 1);
  addCPrimitive(312, primAbandon, 0);
  addCPrimitive(313, primYield, 0);
}

// The threaded-call interface.
//
// A threaded call runs its C function on a pooled worker thread: the engine
// thread converts the arguments into the worker's frame block (objects
// passed by address are in fixed space first, so their bytes never move),
// wakes the worker and makes the calling process wait on the thread's
// Semaphore, so that other processes run meanwhile. The worker calls the
// function on a copy of the argument bytes, stores the result in its frame
// block, sets Returning and raises request 4. The engine thread's service
// (NBAPIServiceThreads) turns the stored result into an object, stores it
// into the waiting process's suspended primitive and signals the Semaphore.
// C called on a worker, and threads the engine never made, call back into
// Smalltalk the same way round: the thread records the callback, sets
// CallingBack, raises request 4 and waits; the service starts the callback
// in a process (the bound one, or the image's foreign-callback process);
// the image answers with primitive 1051, which stores the C result into the
// thread's frame and wakes it.
//
// Invariants:
// - worker and foreign threads never touch object memory: they talk to the
//   engine thread through their record's state, its frame block and
//   request 4; every object (tables, Semaphores, processes) is read and
//   written by the engine thread only;
// - the NBAPI lock guards the two lists and every record's list link,
//   allegiance and binding; a record's semaphore has its own mutex;
// - a record's index names its slots in the Semaphore table and the process
//   table for the life of the record (records are recycled, never freed).
#include "ext/exThapi.h"

#include <cstdlib>
#include <cstring>

#include "ext/exCallArgs.h"
#include "ext/exCallC.h"
#include "ext/exCallback.h"
#include "ext/exConvert.h"
#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "ext/exSendMsg.h"
#include "ext/exThapiOs.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"
#include "stack/evalPrims.h"
#include "stack/stackFrame.h"
#include "stack/stackZone.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/ext/exThapi";

static void noThreadedInterface(Oop) {}
void (*NBAPICheckProcessTermination)(Oop process) = noThreadedInterface;
int NBAPITableIndex = -1;

namespace {

constexpr int32_t defaultLevel = 32;
constexpr uint32_t tableHeadroom = 1000;
constexpr uint32_t frameHeaderRoom = 208;

TInfo *activeList = nullptr, *unattachedList = nullptr;
int32_t highLevel = defaultLevel, lowLevel = defaultLevel;
int liveThreads = 0, createdThreads = 0, stoppedThreads = 0, processors = 1;
uint32_t nextIndex = 0, tableCapacity = 0;
int initialised = 0;

Oop errorWord(int32_t code) { return (Oop)code; }
TInfo *errorRecord(int32_t code) { return (TInfo *)(uintptr_t)(uint32_t)code; }

struct Lock {
  Lock() { thapiLock(); }
  ~Lock() { thapiUnlock(); }
};

void signalRecord(TInfo *t) { thapiSemaphoreSignal(t); }

// ---- the tables ----
//
// The Semaphore table is an Array, the process table a weak Array (after
// the weak-array class's named slots), so that a process that is otherwise
// garbage is collected: its slot then holds the tombstone, and the next
// service round releases the record as if the process had terminated.
// Both are made and grown on the engine thread only; a foreign thread that
// needs them (its first callback, or an index beyond the capacity) asks the
// engine through request 4 and waits (tablesWanted).
//
// They are made at the first threaded call or callback from another
// thread, not at start-up: a program that uses no threads finds its heap and
// its registry slots as it saved them, and a memory too small for the
// tables fails the first threaded call (entry 1) instead of ending the
// engine before the program runs.

uint32_t processTableNamed = 0;  // named slots of the process table
volatile int tablesWanted = 0;   // a foreign thread waits for room
volatile int tablesFailed = 0;   // the engine could not make or grow them
// Free indices kept ahead of need, so that foreign threads seldom wait.
constexpr uint32_t tableSpare = 64;

Oop *semaphoreTable() { return slotsOf(hdr(sysOop(NBAPITableIndex))); }
Oop *processTable() { return slotsOf(hdr(sysOop(NBAPITableIndex + 1))) + processTableNamed; }
Oop boundProcess(TInfo *t) { return processTable()[t->index]; }
Oop boundSemaphore(TInfo *t) { return semaphoreTable()[t->index]; }
bool isTombstone(Oop o) { return o != smallIntegerOop(0) && o == sysOop(weakTombstoneOopX); }
// SmallInteger 0, or (in the process table) the tombstone of a collected
// process.
bool isEmptySlot(Oop o) { return o == smallIntegerOop(0) || isTombstone(o); }

void bindProcess(TInfo *t, Oop process) {
  storeSlot(hdr(sysOop(NBAPITableIndex + 1)), processTableNamed + t->index, process, reportedPath, __LINE__);
}
void unbind(TInfo *t) { processTable()[t->index] = smallIntegerOop(0); }

void resetSemaphore(Oop sem) {
  Oop nil = nilOop();
  slotsOf(hdr(sem))[listFirstLinkSlot] = nil;
  slotsOf(hdr(sem))[listLastLinkSlot] = nil;
  slotsOf(hdr(sem))[semExcessSignalsSlot] = smallIntegerOop(0);
}

// The Semaphore of a record, made or reset; false when none can be made.
bool readySemaphore(TInfo *t) {
  Oop sem = boundSemaphore(t);
  if (!isEmptySlot(sem) && isHeapOop(sem)) {
    resetSemaphore(sem);
    return true;
  }
  ObjectHeader *h = allocFSObj(sysOop(semaphoreClassX));
  if (!h || slotCount(h) <= semExcessSignalsSlot) return false;
  resetSemaphore(oopOf(h));
  storeSlot(hdr(sysOop(NBAPITableIndex)), t->index, oopOf(h), reportedPath, __LINE__);
  return true;
}

// A table in old space: named slots nil, then slots SmallInteger 0 with
// the contents of old (when given) copied in through the store check.
Oop newTable(int classX, uint32_t flags, uint32_t named, uint32_t slots, Oop old, uint32_t oldSlots) {
  ObjectHeader *h = allocInOldSpace(sysOop(classX), named, 4 * (named + slots), flags, smallIntegerOop(0), 1);
  if (!h) return 0;
  for (uint32_t i = 0; i < named; i++) slotsOf(h)[i] = nilOop();
  for (uint32_t i = 0; old && i < oldSlots; i++)
    storeSlot(h, named + i, slotsOf(hdr(old))[named + i], reportedPath, __LINE__);
  return oopOf(h);
}

// Makes both tables (in consecutive registry slots) or grows them to hold
// at least `wanted` indices. On the engine thread only.
bool makeTables(uint32_t wanted) {
  bool exist = NBAPITableIndex >= 0;
  if (exist && wanted <= tableCapacity) return true;
  // Starting capacity high level + 1000; growth adds high level + 1000 less
  // the capacity, but at least half the capacity (with the starting
  // capacity the first term alone would add nothing).
  uint32_t high = (uint32_t)highLevel, slots = high + tableHeadroom;
  if (exist) {
    uint32_t byLevel = slots > tableCapacity ? slots - tableCapacity : 0;
    slots = tableCapacity + (byLevel > tableCapacity / 2 ? byLevel : tableCapacity / 2);
  }
  if (slots < wanted) slots = wanted;
  Oop oldSems = exist ? sysOop(NBAPITableIndex) : 0, oldProcs = exist ? sysOop(NBAPITableIndex + 1) : 0;
  uint32_t named = namedSlotsOfFormat(classFormat(sysOop(weakArrayClassX)));
  Oop sems = newTable(arrayClassX, flagsPointers, 0, slots, oldSems, tableCapacity);
  Oop procs = sems ? newTable(weakArrayClassX, flagsWeakPointers, named, slots, oldProcs, tableCapacity) : 0;
  if (!procs) return false;
  if (!exist) {
    int a = allocSysOopSlot();
    int b = a >= 0 ? allocSysOopSlot() : -1;
    if (a < 0 || b != a + 1) return false;
    NBAPITableIndex = a;
  }
  registerSysOop(sems, NBAPITableIndex);
  registerSysOop(procs, NBAPITableIndex + 1);
  processTableNamed = named;
  tableCapacity = slots;
  return true;
}

bool ensureTables() { return makeTables(nextIndex); }

// A foreign thread (which never touches object memory) asks the engine for
// the tables, or for room for one more index, and waits for it. Not under
// the lock. Answers false when the engine could not provide them.
bool waitForTableRoom() {
  tablesFailed = 0;
  tablesWanted = 1;
  for (;;) {
    {
      Lock lock;
      if (NBAPITableIndex >= 0 && (unattachedList || nextIndex < tableCapacity)) return true;
    }
    if (tablesFailed) return false;
    asyncSetRequest(reqThreadedCalls, 2, 1);
    thapiSleep();
  }
}

// ---- the threads ----

enum WaitEnd { weAnswered = 1, weDying = 2 };
WaitEnd waitLoop(TInfo *t);
void retire(TInfo *t);

// The active record of the calling thread, or null. Called under the lock,
// or from a fault handler on a worker: records are never freed, so a walk
// that races with a change of the list still reads records. Threads are
// found by their system id, never through thread-local data (see
// thapiCurrentThreadId).
TInfo *recordOfThisThread() {
  uint32_t self = thapiCurrentThreadId();
  for (TInfo *t = activeList; t; t = t->next)
    if (t->osThreadId == self) return t;
  return nullptr;
}

// A worker's body: the wait loop until it is told to die. A worker that
// could not be given its priority is Dying before it starts. The engine
// never waits for a worker to start or to end: a call signalled before the
// worker first waits is kept (only a Nascent record becomes Quiescent here),
// and a worker that was told to die hands its record back itself, once it
// no longer uses it.
void thapiThreadMain(TInfo *t) {
  t->osThreadId = thapiCurrentThreadId();
  thapiThreadBegins(t);
  uint8_t nascent = tsNascent;
  __atomic_compare_exchange_n(&t->state, &nascent, (uint8_t)tsQuiescent, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  t->started = 1;
  if (stateOf(t) != tsDying) waitLoop(t);
  thapiThreadEnds(t);
  setState(t, tsDead);
  Lock lock;
  retire(t);
}

// Runs the innermost frame's call; a fault in the function fails only it
// (the frame's error is filled).
void runCall(TInfo *t) {
  TInfoCallFrame *frame = t->frames;
  frame->error.code = 0;
  frame->error.detail1 = 0;
  thapiGuardedInnerCall(t);
  thapiInterruptEnds(t);
}

// Waits until signalled and then acts on the state; answers when a callback
// has been answered (ReturningBack) or the thread is told to die.
WaitEnd waitLoop(TInfo *t) {
  for (;;) {
    thapiSemaphoreWait(t);
    switch (stateOf(t)) {
      case tsCalling:
        runCall(t);
        setState(t, tsReturning);
        asyncSetRequest(reqThreadedCalls, 2, 0);
        break;
      case tsReturningBack: return weAnswered;
      case tsDying: return weDying;
      default: break;
    }
  }
}

// A record for a new thread (or a foreign one), on the active list; an
// error record when none can be had. Called under the lock.
TInfo *newTInfo(uint8_t allegiance) {
  bool foreign = allegiance & taForeign;
  if (!foreign && liveThreads >= highLevel) return errorRecord(ceNoMoreThreads);
  TInfo *t = unattachedList;
  if (t) {
    unattachedList = t->next;
  } else {
    // (Only the engine thread may grow the tables.)
    if (nextIndex >= tableCapacity && (foreign || !makeTables(nextIndex + 1))) return errorRecord(ceNoMemory);
    t = (TInfo *)calloc(1, sizeof(TInfo));
    if (!t) return errorRecord(ceNoHeap);
    t->index = nextIndex++;
  }
  if (!thapiSemaphoreInit(t)) {
    t->next = unattachedList;
    unattachedList = t;
    return errorRecord(ceThreadedCall);
  }
  t->state = tsNascent;
  t->cancelRequested = 0;
  t->cancelTimer = callOver;
  t->frames = nullptr;
  t->callOutCount = 0;
  t->waiting = 0;
  t->started = 0;
  t->allegiance = allegiance;
  if (!foreign) {
    int32_t r = thapiStartThread(t, thapiThreadMain);
    if (r != 0) {
      // A thread that was made but told to die hands the record back itself.
      if (stateOf(t) != tsDying) {
        thapiSemaphoreDestroy(t);
        t->next = unattachedList;
        unattachedList = t;
      }
      return errorRecord(r);
    }
    liveThreads++;
    createdThreads++;
  }
  t->next = activeList;
  activeList = t;
  return t;
}

void removeFromActive(TInfo *t) {
  for (TInfo **p = &activeList; *p; p = &(*p)->next)
    if (*p == t) {
      *p = t->next;
      return;
    }
}

void freeFrames(TInfo *t) {
  while (TInfoCallFrame *f = t->frames) {
    t->frames = f->outer;
    free(f);
  }
}

// Moves a record whose thread no longer uses it to the unattached list.
// Under the lock.
void retire(TInfo *t) {
  removeFromActive(t);
  freeFrames(t);
  thapiSemaphoreDestroy(t);
  t->thread = thapiEngineThread();
  t->osThreadId = 0;
  t->allegiance = taFreelance;
  t->next = unattachedList;
  unattachedList = t;
}

// Stops an idle worker: it leaves the active list and is told to die; it
// retires its record on its way out (never waited for, so that a worker the
// system does not run soon cannot hold up the engine). An idle worker that
// is not waiting yet is on its way into the wait (nothing else is left for
// it to do), and the signal is counted: it dies there. So no idle worker is
// ever passed over, and the pool reaches the low level in one round. Under
// the lock.
void stopThread(TInfo *t) {
  removeFromActive(t);
  setState(t, tsDying);
  signalRecord(t);
  liveThreads--;
  stoppedThreads++;
}

bool isIdleWorker(TInfo *t) {
  return !(t->allegiance & taForeign) && t->allegiance == taFreelance && stateOf(t) == tsQuiescent &&
         t->callOutCount == 0 && isEmptySlot(boundProcess(t));
}

// Stops idle workers, oldest first (the active list is newest first), while
// there are more than the low level.
void trimPool() {
  Lock lock;
  int workers = 0;
  for (TInfo *t = activeList; t; t = t->next)
    if (!(t->allegiance & taForeign)) workers++;
  while (workers > lowLevel) {
    TInfo *oldest = nullptr;
    for (TInfo *t = activeList; t; t = t->next)
      if (isIdleWorker(t)) oldest = t;
    if (!oldest) return;
    stopThread(oldest);
    workers--;
  }
}

// ---- the engine thread's service ----

// A callback of the record's thread is answered (or refused with -1).
void returnFromCallback(TInfo *t, Oop answer, bool failed);

// The process bound to the record has terminated: the record is unbound and
// its Semaphore reset. A waiting callback is answered a failure (its thread
// is never left waiting); a worker still inside its C function is asked to
// leave the system call it blocks in (thapiInterruptCall), its result is
// dropped and it is back in the pool once the function has returned (the
// service finds its process gone). An idle thread just stays, freelance.
// Under the lock.
void releaseProcess(TInfo *t) {
  Oop sem = boundSemaphore(t);
  unbind(t);
  if (!isEmptySlot(sem) && isHeapOop(sem)) resetSemaphore(sem);
  uint8_t state = stateOf(t);
  if (t->allegiance & taForeign) {
    if (state == tsCallingBack || state == tsQuiescent) {
      t->callbackWord = 0xffffffffu;
      setState(t, tsReturningBack);
      signalRecord(t);
    }
    return;
  }
  t->allegiance = taFreelance;
  if (state == tsQuiescent && t->callOutCount == 0) return;
  t->callOutCount = 0;
  // Waiting for a callback's answer (asked, or started in the process).
  if (state == tsCallingBack || state == tsQuiescent) returnFromCallback(t, nilOop(), true);
  if (state != tsReturning && !t->cancelRequested) {
    t->cancelRequested = 1;
    thapiInterruptCall(t);
  }
}

// A callback of the record's thread is answered (or refused with -1).
void returnFromCallback(TInfo *t, Oop answer, bool failed) {
  TInfoCallFrame *frame = t->frames;
  t->callbackThunk = frame ? frame->callbackThunk : nullptr;
  if (failed) {
    t->callbackWord = 0xffffffffu;
  } else {
    NBAPIReapCallbackReturn(t, answer);
  }
  if ((t->allegiance & taForeign) && !(t->allegiance & taTied) && t->callOutCount <= 1) {
    Oop sem = boundSemaphore(t);
    unbind(t);
    if (!isEmptySlot(sem) && isHeapOop(sem)) asynchSignal(sem);
  }
  setState(t, tsReturningBack);
  signalRecord(t);
  thapiYield();
}

// The context a process waits in, or nil: the image may have stored
// anything into the process or its context slot.
Oop suspendedContextOf(Oop process) {
  if (!isProcessShaped(process)) return nilOop();
  Oop context = processSlot(process, suspendedCtxX);
  return isResumableContext(context) ? context : nilOop();
}

bool waitsAloneOn(Oop process, Oop sem) {
  if (!isProcessShaped(process) || !isHeapOop(sem) || isEmptySlot(sem) || !isSemaphore(sem)) return false;
  return processSlot(process, procMyListSlot) == sem && processSlot(sem, listFirstLinkSlot) == process &&
         processSlot(sem, listLastLinkSlot) == process;
}

// A call made while its thread waits in a callback ends: its frame goes,
// and the callback's is the innermost again. Answers whether it went.
bool popNestedCallFrame(TInfo *t) {
  TInfoCallFrame *f = t->frames;
  if (!f || f->callbackThunk || !f->outer || !f->outer->callbackThunk) return false;
  t->frames = f->outer;
  free(f);
  return true;
}

void deliverResult(TInfo *t) {
  Oop process = boundProcess(t), sem = boundSemaphore(t), nil = nilOop();
  bool gone = isEmptySlot(process) || isEmptySlot(sem) || !isHeapOop(process);
  Oop context = gone ? nil : suspendedContextOf(process);
  if (!gone && context == nil) {
    if (process == activeProcess()) return;  // not waiting yet
    gone = true;
  }
  if (gone) {
    // A thread that waits in a callback under this call is answered too.
    bool inCallback = popNestedCallFrame(t);
    // (A call whose process terminated has its count cleared already.)
    if (t->callOutCount > 0) t->callOutCount--;
    if (inCallback || t->callOutCount > 0 || t->allegiance != taFreelance) {
      returnFromCallback(t, nil, true);
    } else {
      setState(t, tsQuiescent);
      unbind(t);
      if (!isEmptySlot(sem) && isHeapOop(sem)) resetSemaphore(sem);
    }
    return;
  }
  if (!waitsAloneOn(process, sem)) return;  // a later round
  CallCError error = t->frames->error;
  Oop value;
  int fail = 0;
  if (error.code != 0) {
    value = cloneCallCError(&error);
    fail = 1;
  } else {
    value = NBAPIReapInnerCall(t, &error, suspendedPrimitiveValue(context));
    if (!value) {
      value = cloneCallCError(&error);
      fail = 1;
    }
  }
  asynchSignal(sem);
  asynchReCommitOrFailPrimitive(processSlot(process, suspendedCtxX), value, fail);
  popNestedCallFrame(t);
  setState(t, tsQuiescent);
  t->callOutCount--;
  if (t->callOutCount <= 0 && !(t->allegiance & taTied)) unbind(t);
}

// The process that the image registered (1053) for callbacks of foreign
// threads, when it waits on a Semaphore and can take one; else nil.
Oop waitingForeignCallbackProcess() {
  if (nbForeignCallbackProcessX < 0) return nilOop();
  Oop p = sysOop(nbForeignCallbackProcessX);
  if (p == nilOop() || suspendedContextOf(p) == nilOop()) return nilOop();
  Oop list = processSlot(p, procMyListSlot);
  return isHeapOop(list) && isSemaphore(list) ? p : nilOop();
}

// Starts a requested callback in a process, or refuses it.
void serveCallback(TInfo *t, bool *pageChanged) {
  bool foreignAlone = (t->allegiance & taForeign) && !(t->allegiance & taTied) && t->callOutCount <= 1;
  if (foreignAlone && isEmptySlot(boundProcess(t))) {
    Oop p = waitingForeignCallbackProcess();
    if (p == nilOop()) return;  // wait for the image to provide one
    Oop list = processSlot(p, procMyListSlot);
    bindProcess(t, p);
    storeSlot(hdr(sysOop(NBAPITableIndex)), t->index, list, reportedPath, __LINE__);
  }
  Oop process = boundProcess(t), sem = boundSemaphore(t);
  Oop key[2] = {0, 0};
  bool ok = !isEmptySlot(process) && waitsAloneOn(process, sem) && suspendedContextOf(process) != nilOop() &&
            callbackClassX >= 0 && nbCallbackSelectorX >= 0 && NBAPICallbackArgsInto(t, key);
  if (ok) {
    Oop context = suspendedContextOf(process);
    // The foreign-callback process's wait ends when the callback returns.
    if (foreignAlone) convertRestartToReturn(context);
    resumeContext(context);
    *pageChanged = true;
    Oop args[3] = {key[0], key[1], process};
    Oop activation = buildActivationOfSendWithArgs(sysOop(callbackClassX), sysOop(nbCallbackSelectorX), args, 3);
    if (activation) {
      storeSlot(hdr(process), suspendedCtxX, activation, reportedPath, __LINE__);
      if (foreignAlone) registerSysOop(nilOop(), nbForeignCallbackProcessX);
      asynchSignal(sem);
      setState(t, tsQuiescent);
      return;
    }
  }
  // Refused: the thread gets all ones.
  t->callbackWord = 0xffffffffu;
  setState(t, tsReturningBack);
  signalRecord(t);
  thapiYield();
  if (t->allegiance & taForeign) setRequest(reqThreadedCalls);
}

}  // namespace

extern "C" {

void InitializeNBAPI(void) {
  NBAPITableIndex = -1;
  tableCapacity = 0;
  processTableNamed = 0;
  tablesWanted = 0;
  tablesFailed = 0;
  highLevel = lowLevel = defaultLevel;
  // Records of an earlier object memory keep their threads and their
  // indices (a stopped worker may still be handing its record back): the
  // tables of this memory are made with room for every index given out.
  processors = thapiInitialise();
  requestServers[reqThreadedCalls] = NBAPIServiceThreads;
  NBAPICheckProcessTermination = [](Oop process) {
    if (NBAPITableIndex < 0) return;
    Lock lock;
    for (TInfo *t = activeList; t; t = t->next)
      if (boundProcess(t) == process) releaseProcess(t);
  };
  initialised = 1;
}

TInfo *NBAPIThreadForCall(Oop process, uint32_t frameBytes, uint32_t) {
  if (!initialised) return errorRecord(ceUnsupported);
  if (!ensureTables()) return errorRecord(ceNoMemory);
  Lock lock;
  TInfo *t = nullptr;
  for (TInfo *x = activeList; x && !t; x = x->next)
    if (boundProcess(x) == process) t = x;
  for (TInfo *x = activeList; x && !t; x = x->next)
    if (!(x->allegiance & taForeign) && isEmptySlot(boundProcess(x)) && stateOf(x) == tsQuiescent &&
        x->callOutCount == 0) {
      t = x;
      t->allegiance = taFreelance;
    }
  if (!t) t = newTInfo(taFreelance);
  if (isThreadError(t)) return t;
  // One read: a new worker turns its record from Nascent to Quiescent at any
  // moment, and two reads could see Nascent first and Quiescent second.
  uint8_t state = stateOf(t);
  if (state != tsQuiescent && state != tsNascent) return errorRecord(ceNoMoreThreads);
  bindProcess(t, process);
  if (!readySemaphore(t)) return errorRecord(ceNoMemory);
  if (frameBytes) {
    uint32_t want = (frameBytes + 127) & ~127u;
    if (t->frames && t->frames->callbackThunk) {
      // The thread waits in a callback, whose process calls again: the call
      // nests in a frame of its own, and the callback's frame (its thread's
      // block, holding the thunk and the result area) stays as it is.
      TInfoCallFrame *f = (TInfoCallFrame *)malloc(sizeof(TInfoCallFrame) + want);
      if (!f) return errorRecord(ceNoHeap);
      f->outer = t->frames;
      f->capacity = want;
      t->frames = f;
    } else if (!t->frames || t->frames->capacity < want) {
      TInfoCallFrame *f = (TInfoCallFrame *)realloc(t->frames, sizeof(TInfoCallFrame) + want);
      if (!f) return errorRecord(ceNoHeap);
      if (!t->frames) f->outer = nullptr;
      f->capacity = want;
      t->frames = f;
    }
    t->frames->callbackThunk = nullptr;
    t->frames->inCall = 0;
  }
  return t;
}

Oop NBAPISemaphoreOf(TInfo *t) { return boundSemaphore(t); }

void NBAPISignalThreadForCallout(TInfo *t) {
  t->cancelRequested = 0;
  t->cancelTimer = callNotOver;
  t->callOutCount++;
  setState(t, tsCalling);
  signalRecord(t);
  thapiYield();
}

Oop NBAPISemaphoreForCurrentProcess(void) {
  if (NBAPITableIndex < 0) return errorWord(ceNoThread);
  Oop process = activeProcess();
  Lock lock;
  for (TInfo *t = activeList; t; t = t->next)
    if (boundProcess(t) == process) {
      setRequest(reqThreadedCalls);
      Oop sem = boundSemaphore(t);
      return isEmptySlot(sem) ? errorWord(ceThreadedCall) : sem;
    }
  return errorWord(ceNoThread);
}

void NBAPIReleaseThreadIfUnwound(TInfo *t) {
  popNestedCallFrame(t);
  if (t->callOutCount > 0 || (t->allegiance & taTied)) return;
  unbind(t);
  Oop sem = boundSemaphore(t);
  if (!isEmptySlot(sem) && isHeapOop(sem)) resetSemaphore(sem);
}

int NBAPIAttachProcessToThread(Oop process) {
  if (NBAPIProcessHasAttachedThread(process)) return 0;
  TInfo *t = NBAPIThreadForCall(process, 0, taFreelance);
  if (isThreadError(t)) return (int32_t)(uintptr_t)t;
  t->allegiance |= taTied;
  return 0;
}

int NBAPIDetachProcessFromThread(Oop process) {
  if (NBAPITableIndex < 0) return ceNotAttached;
  Lock lock;
  for (TInfo *t = activeList; t; t = t->next)
    if (boundProcess(t) == process && (t->allegiance & taTied)) {
      t->allegiance &= (uint8_t)~taTied;
      if (t->callOutCount == 0 && stateOf(t) == tsQuiescent) unbind(t);
      return 0;
    }
  return ceNotAttached;
}

int NBAPIProcessHasAttachedThread(Oop process) {
  if (NBAPITableIndex < 0) return 0;
  Lock lock;
  for (TInfo *t = activeList; t; t = t->next)
    if (boundProcess(t) == process) return t->allegiance & taTied;
  return 0;
}

void NBAPIGetThreadLevels(int32_t *levels) {
  Lock lock;
  int busy = 0, workers = 0, foreign = 0;
  for (TInfo *t = activeList; t; t = t->next) {
    if (t->allegiance & taForeign) {
      foreign++;
      continue;
    }
    workers++;
    if (stateOf(t) != tsQuiescent || t->callOutCount) busy++;
  }
  levels[0] = highLevel;
  levels[1] = lowLevel;
  levels[2] = busy;
  levels[3] = workers;
  levels[4] = foreign;
  levels[5] = createdThreads;
  levels[6] = stoppedThreads;
  levels[7] = processors;
}

int NBAPISetThreadLevels(int32_t high, int32_t low) {
  int32_t h = high < 0 ? highLevel : high, l = low < 0 ? lowLevel : low;
  if (h < l) return 0;
  highLevel = h;
  lowLevel = l;
  setRequest(reqThreadedCalls);
  return 1;
}

void NBAPIYield(void) { thapiYield(); }

TInfo *NBAPITInfoForThread(ThapiThread thread) {
  if (!initialised) return nullptr;
  Lock lock;
  for (TInfo *t = activeList; t; t = t->next)
    if (thapiSameThread(t->thread, thread)) return t;
  return nullptr;
}

int NBAPIInvokeCallback(void *thunk, TInfoCallFrame *frame, uint32_t argumentLocation) {
  if (!initialised) return 0;
  TInfo *t;
  {
    Lock lock;
    t = recordOfThisThread();
  }
  // A thread new to the interface gets a foreign record.
  while (!t) {
    if (!waitForTableRoom()) return 0;
    Lock lock;
    t = newTInfo(taForeign);
    if (isThreadError(t)) {
      if ((int32_t)(uintptr_t)t != ceNoMemory) return 0;
      t = nullptr;  // another thread took the room: ask again
      continue;
    }
    t->thread = thapiCurrentThread();
    t->osThreadId = thapiCurrentThreadId();
    t->started = 1;
  }
  {
    Lock lock;
    if ((t->allegiance & taForeign) && t->callOutCount == 0) t->callOutCount = 1;
    frame->outer = t->frames;
    frame->callbackThunk = thunk;
    t->frames = frame;
    t->callbackThunk = thunk;
    t->callbackWord = argumentLocation;
  }
  setState(t, tsCallingBack);
  asyncSetRequest(reqThreadedCalls, 2, 0);
  bool answered = waitLoop(t) == weAnswered;
  uint32_t word = answered ? t->callbackWord : 0xffffffffu;
  bool retired = false;
  {
    Lock lock;
    t->frames = frame->outer;
    if ((t->allegiance & taForeign) && !(t->allegiance & taTied) && t->callOutCount <= 1) {
      t->callOutCount = 0;
      setState(t, tsQuiescent);
      retire(t);
      retired = true;
    } else {
      setState(t, tsCalling);
    }
  }
  // An idle engine counted this thread as one that may still wake it: it
  // must look again, or it would wait for a thread that has gone.
  if (retired) asyncSetRequest(reqThreadedCalls, 2, 0);
  return word != 0xffffffffu;
}

int NBAPICallbackReturn(Oop process, Oop answer) {
  if (NBAPITableIndex < 0) return ceNoThread;
  TInfo *found = nullptr;
  {
    Lock lock;
    for (TInfo *t = activeList; t && !found; t = t->next)
      if (boundProcess(t) == process && t->frames && t->frames->callbackThunk) found = t;
  }
  if (!found) return ceNoThread;
  returnFromCallback(found, answer, false);
  return 0;
}

void NBAPIServiceThreads(void) {
  if (tablesWanted || (NBAPITableIndex >= 0 && nextIndex + tableSpare > tableCapacity)) {
    Lock lock;
    tablesWanted = 0;
    if (!makeTables(nextIndex + tableSpare)) tablesFailed = 1;
  }
  if (NBAPITableIndex < 0) return;
  StackPage *page = currentStack;
  bool pageChanged = false;
  {
    Lock lock;
    for (TInfo *t = activeList, *next; t; t = next) {
      next = t->next;
      // Its process was garbage and has been collected.
      if (isTombstone(boundProcess(t))) releaseProcess(t);
      uint8_t state = stateOf(t);
      if (state == tsReturning) deliverResult(t);
      else if (state == tsCallingBack && t->started) serveCallback(t, &pageChanged);
    }
  }
  trimPool();
  if (pageChanged && page) stackAtHead(page);
  freePendingThunks();
}

int NBAPIThunkInUse(void *thunk) {
  if (!initialised) return 0;
  Lock lock;
  for (TInfo *t = activeList; t; t = t->next)
    for (TInfoCallFrame *f = t->frames; f; f = f->outer)
      if (f->callbackThunk == thunk) return 1;
  return 0;
}

int NBAPIAnyThreadBusy(void) {
  if (!initialised) return 0;
  Lock lock;
  for (TInfo *t = activeList; t; t = t->next) {
    uint8_t s = stateOf(t);
    if (s == tsCalling || s == tsReturning || s == tsCallingBack || t->callOutCount) return 1;
  }
  return 0;
}

// A thread the engine did not make reaches the image in two ways only:
// request 2, which does something only through an installed poll handler,
// and a callback through a live thunk, which only a waiting foreign-callback
// process can run. A loaded library alone therefore keeps nothing alive.
int NBAPIOthersMayWake(void) {
  if (NBAPIAnyThreadBusy() || userPollHandler) return 1;
  return liveCallbackThunks() > 0 && waitingForeignCallbackProcess() != nilOop();
}

TInfo *NBAPIRecordOfCurrentThread(void) { return recordOfThisThread(); }

// A fault inside a worker's C function abandons that call.
void NBAPIAbandonThreadedCall(int signal, uint32_t value) {
  TInfo *t = recordOfThisThread();
  if (!t || !t->frames || !t->frames->inCall) return;
  TInfoCallFrame *f = t->frames;
  f->error.code = ceFault;
  f->error.detail1 = (uint32_t)signal;
  f->error.detail2 = value;
  thapiAbandonInnerCall(f);
}

const char *stateof(TInfo *t) {
  static const char *names[] = {"Nascent", "Quiescent", "Calling", "Returning", "CallingBack",
                                "ReturningBack", "Dying", "Dead", "Cancelling"};
  uint8_t s = stateOf(t);
  return s < 9 ? names[s] : "UNKNOWN";
}

const char *allegianceName(uint8_t a) {
  static const char *names[] = {"freelance", "tied", "foreign"};
  return a < 3 ? names[a] : "UNKNOWN";
}

// The printers write to the debug log; on the engine thread only (they read
// the tables).
void printTInfo(TInfo *t) {
  FILE *f = debugLogStream();
  bool slots = NBAPITableIndex >= 0 && t->index < tableCapacity;
  Oop sem = slots ? boundSemaphore(t) : 0, process = slots ? boundProcess(t) : 0;
  bool isSem = sem && isHeapOop(sem) && !isEmptySlot(sem) && hasPointers(hdr(sem)) &&
               slotCount(hdr(sem)) > semExcessSignalsSlot;
  Oop first = isSem ? processSlot(sem, listFirstLinkSlot) : 0, last = isSem ? processSlot(sem, listLastLinkSlot) : 0;
  Oop excess = isSem ? processSlot(sem, semExcessSignalsSlot) : 0;
  bool isProc = process && isHeapOop(process) && !isEmptySlot(process) && hasPointers(hdr(process)) &&
                slotCount(hdr(process)) > procMyListSlot;
  Oop myList = isProc ? processSlot(process, procMyListSlot) : 0;
  unsigned thread = (unsigned)(uintptr_t)t->thread;
  fprintf(f,
          "\t\t\t%s thread %ul(%lx) tinfo 0x%lx\t%s  callOutCount %ld\n\t\t\tsem %lx  first %lx  last %lx  excess %d "
          "(oop:%lx)\n\t\t\tprocess %lx  myList %lx %s    (index %d)\n",
          allegianceName(t->allegiance), thread, (unsigned long)thread, (unsigned long)(uintptr_t)t, stateof(t),
          (long)t->callOutCount, (unsigned long)sem, (unsigned long)first, (unsigned long)last,
          isSmallInteger(excess) ? (int)smallIntegerValue(excess) : 0, (unsigned long)excess, (unsigned long)process,
          (unsigned long)myList, t->waiting ? "waiting" : "not waiting", (int)t->index);
}

void printNBAPIList(TInfo *list) {
  for (TInfo *t = list; t; t = t->next) printTInfo(t);
}

void printNBAPI(void) {
  FILE *f = debugLogStream();
  Lock lock;
  bool made = NBAPITableIndex >= 0;
  fprintf(f, "\t\t\tnil: %lx  NBAPITableIndex: %lx\tsoopTable: %lx  poopTable: %lx\n", (unsigned long)nilOop(),
          (unsigned long)NBAPITableIndex, made ? (unsigned long)sysOop(NBAPITableIndex) : 0ul,
          made ? (unsigned long)sysOop(NBAPITableIndex + 1) : 0ul);
  fprintf(f, "\nUnattached tinfos list:\n");
  printNBAPIList(unattachedList);
  fprintf(f, "\nActive threads list:\n");
  printNBAPIList(activeList);
  fflush(f);
}

// A finished call's result, read from its frame as a result of that kind
// (the platforms differ only in the kind they give a structure result).
Oop reapInnerCallAs(TInfo *t, uint32_t kind, CallCError *error, Oop holder) {
  TInfoCallFrame *f = t->frames;
  error->code = ceOsError;
  error->detail1 = (uint32_t)f->errorWord;
  const uint8_t *r = f->args;
  CallOut out{};
  switch (kind) {
    case ckSInt8: out.eax = (uint32_t)(int8_t)r[0]; break;
    case ckUInt8: case ckBool8: out.eax = r[0]; break;
    case ckSInt16: case ckUInt16: case ckBool16: { uint16_t v; memcpy(&v, r, 2); out.eax = v; break; }
    case ckFloat: { float v; memcpy(&v, r, 4); out.st0 = v; break; }
    case ckDouble: case ckDouble2: memcpy(&out.st0, r, 8); break;
    case ckSInt64: case ckUInt64: case ckBool64: memcpy(&out.eax, r, 4); memcpy(&out.edx, r + 4, 4); break;
    case ckStruct: break;
    default: memcpy(&out.eax, r, 4); break;
  }
  Oop saved = calloutResult;
  calloutResult = holder;
  Oop answer = convertCallResult(kind, out, r, f->structureSize, (uint32_t)f->errorWord, error);
  calloutResult = saved;
  if (!answer && error->code == ceNoMemory) NBAPIReleaseThreadIfUnwound(t);
  return answer;
}

}  // extern "C"


// ---- primitives 1051-1056 ----

namespace {

Oop failCode(int32_t code) {
  return failPrimitive(cloneErrorWithOop(PrimitiveErrorCodes(pfThreadedCall), smallIntegerOop(code)));
}

bool isProcess(Oop p) { return isHeapOop(p) && hasPointers(hdr(p)) && slotCount(hdr(p)) > procMyListSlot; }

Oop primCallbackReturn(Oop receiver, Oop result, Oop process) {
  int code = NBAPICallbackReturn(process, result);
  return code ? failCode(code) : receiver;
}

Oop primForeignProcess(Oop) { return nbForeignCallbackProcessX < 0 ? nilOop() : sysOop(nbForeignCallbackProcessX); }

Oop primSetForeignProcess(Oop, Oop process) {
  if (nbForeignCallbackProcessX < 0 && (nbForeignCallbackProcessX = allocSysOopSlot()) < 0) {
    nbForeignCallbackProcessX = -1;
    return fail(pfGeneric);
  }
  Oop previous = sysOop(nbForeignCallbackProcessX);
  registerSysOop(process, nbForeignCallbackProcessX);
  setRequest(reqThreadedCalls);
  return previous;
}

Oop primAttach(Oop receiver, Oop what) {
  if (!isProcess(receiver)) return fail(pfBadReceiver);
  if (what == nilOop()) return booleanOop(NBAPIProcessHasAttachedThread(receiver) != 0);
  int code;
  if (what == trueOop()) code = NBAPIAttachProcessToThread(receiver);
  else if (what == falseOop()) code = NBAPIDetachProcessFromThread(receiver);
  else return fail(pfBadArgument);
  return code ? failCode(code) : receiver;
}

Oop primThreadLevels(Oop) {
  int32_t levels[8];
  NBAPIGetThreadLevels(levels);
  ObjectHeader *a = allocVSObj(sysOop(arrayClassX), 8);
  if (!a) return fail(pfNoMemory);
  for (int i = 0; i < 4; i++) slotsOf(a)[i] = smallIntegerOop(levels[i] + 1);
  for (int i = 4; i < 7; i++) slotsOf(a)[i] = smallIntegerOop(levels[i]);
  slotsOf(a)[7] = levels[7] > 0 ? smallIntegerOop(levels[7]) : nilOop();
  return oopOf(a);
}

Oop primSetThreadLevels(Oop receiver, Oop high, Oop low) {
  if (!isSmallInteger(high) || !isSmallInteger(low) || high == smallIntegerOop(0) || low == smallIntegerOop(0))
    return fail(pfBadArgument);
  if (NBAPISetThreadLevels(smallIntegerValue(high) - 1, smallIntegerValue(low) - 1) != 1) return fail(pfBadArgument);
  return receiver;
}

}  // namespace

extern "C" void initThreadPrimitives(void) {
  addCPrimitive(1051, (void *)primCallbackReturn, 2);
  addCPrimitive(1052, (void *)primForeignProcess, 0);
  addCPrimitive(1053, (void *)primSetForeignProcess, 1);
  addCPrimitive(1054, (void *)primAttach, 1);
  addCPrimitive(1055, (void *)primThreadLevels, 0);
  addCPrimitive(1056, (void *)primSetThreadLevels, 2);
}

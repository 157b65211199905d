// The alarm threads of the Windows build, the engine's idle wait and the
// platform critical section.
//
// What Linux does with signals and interval timers runs on three threads
// here: the delay thread raises the timer request at the armed deadline, the
// poll thread raises the input request every 50 ms, and the profiler samples
// the engine thread's program counter. Each is driven through a small
// handshake: the controller stores the requested state (0 run, 1 pause, 2
// exit), releases the thread's semaphore and, except when arming the delay
// thread, spins until the thread acknowledges it. The state words, the
// deadline and the idle flags are read and written atomically: they are the
// only channel between the threads (plain words would let the compiler cache
// them in a register across the spin).
//
// The poll thread has two controllers, the engine thread (critical sections,
// idle wait) and the GUI thread (suspendPollThread when the system asks to
// end the session): its handshakes are serialised by pollLock, since two
// interleaved requests would leave one controller spinning for a state the
// thread never takes.
//
// The idle wait closes the race with a request raised on another thread by
// setting engineIdleWaiting before its last look at the request word;
// pdWakeup releases the wake-up semaphore whenever the flag is set, and a
// count left over makes the next idle wait return at once.
#include <windows.h>
#include <mmsystem.h>

#include <cstring>
#include <initializer_list>

#include "ext/exError.h"
#include "ext/exThapi.h"
#include "ext/exTimer.h"
#include "platpc/ntHandles.h"
#include "platpc/ntSock.h"
#include "plat/platform.h"
#include "platpc/ntPlatform.h"
#include "platpc/ntTimerLogic.h"
#include "stack/profile.h"
#include "stack/vmRequests.h"

static const char reportedPath[] = "src/platpc/ntAlarm";

enum AlarmThreadState : uint32_t { alarmRun = 0, alarmPause = 1, alarmExit = 2 };

struct AlarmThreadControl {
  uint32_t requestedState;
  uint32_t ackState;
  HANDLE semaphore;
  HANDLE thread;
  const char *signalFailure;
};

int criticalDepth;
uint32_t profile_text_lopc, profile_text_hipc, profile_nzone_lopc, profile_nzone_hipc;

// The module the engine is linked into (the linker's name for its base).
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

AlarmThreadControl delayControl = {alarmPause, alarmExit, nullptr, nullptr, "couldn't signal delay semaphore"};
AlarmThreadControl pollControl = {alarmRun, alarmExit, nullptr, nullptr, "couldn't signal poll semaphore"};
AlarmThreadControl profileControl = {alarmPause, alarmExit, nullptr, nullptr, "couldn't signal profile semaphore"};

uint64_t delayTarget;
HANDLE wakeupSemaphore;
uint32_t engineIdleWaiting;
uint32_t engineInMessageWait;
uint32_t profilePeriod = 1;
HANDLE profiledThread;
DWORD engineThreadId;
CriticalNesting critical;

constexpr ErrorStatus platformFatal = esFatal | esCausePlatform;
// How long exit waits for a thread it asked to end (a bound, should one hang).
constexpr DWORD threadEndWaitMs = 5000;

uint32_t load(const uint32_t &word) { return __atomic_load_n(&word, __ATOMIC_SEQ_CST); }
void store(uint32_t &word, uint32_t value) { __atomic_store_n(&word, value, __ATOMIC_SEQ_CST); }

void release(AlarmThreadControl &control) {
  if (!ReleaseSemaphore(control.semaphore, 1, nullptr)) reportFatal(control.signalFailure, platformFatal, reportedPath, __LINE__);
}

// Whether the caller is the thread itself (a Fatal report raised on an
// alarm thread ends the engine from there: it must not wait for itself).
bool isCaller(const AlarmThreadControl &control) {
  return control.thread && GetThreadId(control.thread) == GetCurrentThreadId();
}

// The handshake: request, release, wait for the acknowledgement.
void setThreadState(AlarmThreadControl &control, uint32_t state) {
  store(control.requestedState, state);
  release(control);
  while (load(control.ackState) != state && !isCaller(control)) Sleep(0);
}

bool exists(const AlarmThreadControl &control) { return control.thread != nullptr && load(control.ackState) != alarmExit; }

SRWLOCK pollLock = SRWLOCK_INIT;
DWORD pollLockOwner;

// Holds pollLock for a scope; a thread that holds it already (a Fatal report
// raised inside a handshake reaches terminateAlarmThreads) goes on.
struct PollLockScope {
  bool taken;
  PollLockScope() : taken(__atomic_load_n(&pollLockOwner, __ATOMIC_SEQ_CST) != GetCurrentThreadId()) {
    if (!taken) return;
    AcquireSRWLockExclusive(&pollLock);
    __atomic_store_n(&pollLockOwner, GetCurrentThreadId(), __ATOMIC_SEQ_CST);
  }
  ~PollLockScope() {
    if (!taken) return;
    __atomic_store_n(&pollLockOwner, 0, __ATOMIC_SEQ_CST);
    ReleaseSRWLockExclusive(&pollLock);
  }
};

// Takes the poll thread to state unless it has taken it already (or ended).
void setPollState(uint32_t state) {
  PollLockScope scope;
  if (exists(pollControl) && load(pollControl.ackState) != state) setThreadState(pollControl, state);
}

void resumePoll() { setPollState(alarmRun); }
void pausePoll() { setPollState(alarmPause); }

uint64_t loadTarget() { return __atomic_load_n(&delayTarget, __ATOMIC_SEQ_CST); }

DWORD waitTime(AlarmThreadControl &control) {
  if (load(control.requestedState) != alarmRun) return INFINITE;
  if (&control == &delayControl) return delayThreadWaitMs(loadTarget(), pdMicrosecondClock());
  if (&control == &pollControl) return 50;
  return profilePeriod;
}

void act(AlarmThreadControl &control) {
  if (&control == &delayControl) {
    asyncSetRequest(reqTimer, 2, 0);
  } else if (&control == &pollControl) {
    if (load(pollControl.requestedState) == alarmRun && !load(engineIdleWaiting)) asyncSetRequest(reqInput, 2, 0);
  } else if (load(profileControl.requestedState) == alarmRun && !load(engineInMessageWait)) {
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_FLOATING_POINT;
    if (GetThreadContext(profiledThread, &context)) incrementProfile((uint32_t)context.Eip);
  }
}

DWORD WINAPI alarmThread(void *argument) {
  AlarmThreadControl &control = *static_cast<AlarmThreadControl *>(argument);
  for (;;) {
    uint32_t state = load(control.requestedState);
    store(control.ackState, state);
    if (state == alarmExit) return 0;
    DWORD result = WaitForSingleObject(control.semaphore, waitTime(control));
    if (result == WAIT_TIMEOUT)
      act(control);
    else if (result == WAIT_FAILED && &control == &delayControl)
      reportFatal("delay semaphore WaitForSingleObject failed", platformFatal, reportedPath, __LINE__);
  }
}

}  // namespace

extern "C" {

void resumePollThread(void) { resumePoll(); }

// A poll thread that has not paused pauses, or ends when exit is set.
void suspendPollThread(int exit) {
  PollLockScope scope;
  if (exists(pollControl) && load(pollControl.ackState) != alarmPause)
    setThreadState(pollControl, (exit & 0xFF) ? alarmExit : alarmPause);
}

void initAlarmThreads(void) {
  engineThreadId = GetCurrentThreadId();
  delayControl.semaphore = CreateSemaphoreW(nullptr, 0, 65535, nullptr);
  pollControl.semaphore = CreateSemaphoreW(nullptr, 0, 65535, nullptr);
  wakeupSemaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  if (!delayControl.semaphore || !pollControl.semaphore || !wakeupSemaphore)
    reportFatal("couldn't create alarm subsystem semaphores", platformFatal, reportedPath, __LINE__);
  // Both start paused (the poll thread's request is changed below), so that
  // no request is raised before the engine is ready for it.
  store(pollControl.requestedState, alarmPause);
  HANDLE delay = CreateThread(nullptr, 0, alarmThread, &delayControl, 0, nullptr);
  HANDLE poll = CreateThread(nullptr, 0, alarmThread, &pollControl, 0, nullptr);
  if (!delay || !poll) reportFatal("couldn't create alarm subsystem threads", platformFatal, reportedPath, __LINE__);
  delayControl.thread = delay;
  pollControl.thread = poll;
  if (!SetThreadPriority(delay, THREAD_PRIORITY_TIME_CRITICAL) || !SetThreadPriority(poll, THREAD_PRIORITY_ABOVE_NORMAL))
    reportFatal("couldn't set alarm subsystem thread priorities", platformFatal, reportedPath, __LINE__);
  PollLockScope scope;
  if (load(pollControl.ackState) != alarmRun) setThreadState(pollControl, alarmRun);
}

void terminateAlarmThreads(void) {
  if (profileControl.thread && load(profileControl.ackState) != alarmExit) setThreadState(profileControl, alarmExit);
  suspendPollThread(1);  // a running poll thread ends, a paused one stays paused
  store(delayControl.requestedState, alarmExit);
  if (delayControl.semaphore && delayControl.thread && load(delayControl.ackState) != alarmExit) {
    release(delayControl);
    while (load(delayControl.ackState) != alarmExit && !isCaller(delayControl)) Sleep(0);
  }
  for (AlarmThreadControl *control : {&profileControl, &pollControl, &delayControl})
    if (control->thread && load(control->ackState) == alarmExit) awaitThreadEnd(control->thread);
}

void awaitThreadEnd(void *thread) {
  if (!thread || GetThreadId((HANDLE)thread) == GetCurrentThreadId()) return;
  WaitForSingleObject((HANDLE)thread, threadEndWaitMs);
}

int pdOnEngineThread(void) { return engineThreadId == 0 || GetCurrentThreadId() == engineThreadId; }

// ---- The delay timer.

int pdSignalAtMicroseconds(uint32_t low, uint32_t high, uint32_t *latestOut) {
  uint64_t target = ((uint64_t)high << 32) | low;
  uint64_t latest = 0;
  switch (signalAtDecision(target, pdMicrosecondClock(), &latest)) {
    case SignalAt::expired:
      timeExpired();
      return 1;
    case SignalAt::tooFar:
      if (latestOut) {
        latestOut[0] = (uint32_t)latest;
        latestOut[1] = (uint32_t)(latest >> 32);
      }
      return 0;
    case SignalAt::arm:
      break;
  }
  if (load(delayControl.requestedState) != alarmPause) setThreadState(delayControl, alarmPause);
  __atomic_store_n(&delayTarget, target, __ATOMIC_SEQ_CST);
  store(delayControl.requestedState, alarmRun);
  release(delayControl);
  return 1;
}

// (A Fatal report raised on the delay thread itself reaches this through
// vmExit: it must not wait for its own acknowledgement.)
void pdTerminateTimer(void) {
  store(delayControl.requestedState, alarmPause);
  if (delayControl.semaphore && delayControl.thread && load(delayControl.ackState) != alarmPause) {
    release(delayControl);
    while (load(delayControl.ackState) != alarmPause && !isCaller(delayControl)) Sleep(0);
  }
}

// The delay thread raises the request itself; nothing to check here.
int pdCheckTimer(int nearOk) { return 0; }

int pollTimeout(void) {
  uint32_t ms = idleWaitMs(load(delayControl.requestedState) == alarmRun, loadTarget(), pdMicrosecondClock());
  return ms == waitForever ? -1 : (int)ms;
}

// ---- Critical sections: the poll thread pauses instead of blocked signals.

void pdBeginCritical(void) {
  if (critical.begin()) pausePoll();
  criticalDepth = critical.depth;
}

void pdEndCritical(void) {
  if (critical.end()) resumePoll();
  criticalDepth = critical.depth;
}

void pdResetCritical(void) {
  resumePoll();
  critical.depth = criticalDepth = 0;
}

// ---- Wake-up and the idle wait.

void pdWakeup(int kind, int force) {
  if (!load(engineIdleWaiting) && (force & 0xFF) == 0) return;
  if (!wakeupSemaphore) return;
  if (!ReleaseSemaphore(wakeupSemaphore, 1, nullptr) && GetLastError() != ERROR_TOO_MANY_POSTS)
    reportFatal("couldn't signal wakeup semaphore", platformFatal, reportedPath, __LINE__);
}

void waitForWakeup(void) {
  uint32_t ms = idleWaitMs(load(delayControl.requestedState) == alarmRun, loadTarget(), pdMicrosecondClock());
  if (ms == 0) return;  // the deadline is due: no wait, no request
  releaseCachedDCs();
  pausePoll();
  store(engineIdleWaiting, 1);
  MSG message;
  if (!PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE) && !anyRequests()) {
    store(engineInMessageWait, 1);
    MsgWaitForMultipleObjects(1, &wakeupSemaphore, FALSE, ms, QS_ALLINPUT);
    store(engineInMessageWait, 0);
  }
  store(engineIdleWaiting, 0);
  resumePoll();
  setRequest(reqInput);
}

// The engine's own idle wait: the GUI core's once its thread has started
// (it also serves the window messages), else the bare wait. One entry for
// both, so that the scheduler can tell it from a test's hook and end a
// program whose processes all wait for nothing that can come.
void (*guiIdleWait)(void) = nullptr;
void engineIdleWait(void) {
  if (guiIdleWait)
    guiIdleWait();
  else
    waitForWakeup();
}
void (*const pdOwnIdleWait)(void) = engineIdleWait;

namespace {
void noteWindow(uint32_t, uint32_t, void *context) { *(bool *)context = true; }
}  // namespace

// Anything outside the engine that can still end an idle wait: an armed
// deadline, a threaded call or callback in progress (its end raises the
// threaded-call request), a socket that a Semaphore waits for, or a window
// of the program (its input). (The poll thread's input request wakes the engine but brings no
// event while the program has no windows.)
int pdAnyWakeSource(void) {
  if (isTimerActive() || NBAPIOthersMayWake() || anySocketAwaited()) return 1;
  bool windows = false;
  if (handleRegistryX >= 0) forEachRegisteredHandle(hkWindow, noteWindow, &windows);
  return windows;
}

// ---- The profiler.

// The profiler samples the whole of the program's code: its text section,
// which holds every part of the engine and the hand-written glue, found
// through the headers of the module the engine is linked into (a host that
// runs the engine through dllCMain has headers of its own).
void pdInitProfile(uint32_t zoneStart, uint32_t zoneSize) {
  auto base = (const uint8_t *)&__ImageBase;
  auto headers = (const IMAGE_NT_HEADERS32 *)(base + __ImageBase.e_lfanew);
  const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(headers);
  for (int i = 0; i < headers->FileHeader.NumberOfSections; i++, section++)
    if (memcmp(section->Name, ".text", 6) == 0) {
      profile_text_lopc = (uint32_t)(uintptr_t)(base + section->VirtualAddress);
      profile_text_hipc = profile_text_lopc + section->Misc.VirtualSize;
    }
  profile_nzone_lopc = zoneStart;
  profile_nzone_hipc = zoneStart + zoneSize;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &profiledThread, 0, TRUE,
                  DUPLICATE_SAME_ACCESS);
}

void pdStartProfileTimer(void) {
  if (!profileControl.thread) {
    TIMECAPS caps;
    if (timeGetDevCaps(&caps, sizeof caps) != TIMERR_NOERROR)
      reportFatal("couldn't get timer resolution info", platformFatal, reportedPath, __LINE__);
    profilePeriod = caps.wPeriodMin ? caps.wPeriodMin : 1;
    profileControl.semaphore = CreateSemaphoreW(nullptr, 0, 65535, nullptr);
    if (!profileControl.semaphore) {
      reportFatal("couldn't create profile semaphore", platformFatal, reportedPath, __LINE__);
    }
    profileControl.thread = CreateThread(nullptr, 0, alarmThread, &profileControl, 0, nullptr);
    if (!profileControl.thread) reportFatal("couldn't create profile thread", platformFatal, reportedPath, __LINE__);
    if (!SetThreadPriority(profileControl.thread, THREAD_PRIORITY_TIME_CRITICAL))
      reportFatal("couldn't set profile thread priority", platformFatal, reportedPath, __LINE__);
  }
  if (load(profileControl.ackState) != alarmRun) setThreadState(profileControl, alarmRun);
}

int pdStopProfileTimer(int exitThread) {
  if (!profileControl.thread) return 0;
  uint32_t state = (exitThread & 0xFF) ? alarmExit : alarmPause;
  if (load(profileControl.ackState) != state && load(profileControl.ackState) != alarmExit)
    setThreadState(profileControl, state);
  return 0;
}

}  // extern "C"

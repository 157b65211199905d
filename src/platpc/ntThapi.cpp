// The threaded interface's Win32 threads: the NBAPI lock is a critical
// section, a record's semaphore a Win32 semaphore waited on in 50 ms
// slices, workers run one priority above the engine thread (clamped to a
// valid value: platpc/ntCallLogic.h).
//
// No thread is ever terminated: a worker is created suspended, so that a
// refused priority leaves a thread that has run no code at all (and so holds
// no lock, the loader's included); it is then told it is Dying and resumed,
// and its body returns at once, handing its record back. Idle workers are
// stopped the same way, by their state (exThapi.cpp). Faults inside a worker's C function are caught
// by the call's own exception registration (ntCallC.cpp).
#include <windows.h>

#include <process.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "ext/exThapiOs.h"
#include "plat/platform.h"
#include "platpc/ntCallLogic.h"
#include "stack/vmRequests.h"

static const char reportedPath[] = "src/ext/exThapi";

namespace {

CRITICAL_SECTION nbapiLock;
int workerPriority = THREAD_PRIORITY_NORMAL;
DWORD engineThread;  // recorded by thapiInitialise, which runs on it
constexpr DWORD sliceMs = 50;

HANDLE semaphoreOf(TInfo *t) { return (HANDLE)t->semaphore.handle; }

struct StartArgument {
  TInfo *t;
  void (*body)(TInfo *);
};

unsigned __stdcall threadEntry(void *argument) {
  StartArgument a = *(StartArgument *)argument;
  delete (StartArgument *)argument;
  a.body(a.t);
  return 0;
}

}  // namespace

extern "C" {

void thapiLock(void) { EnterCriticalSection(&nbapiLock); }
void thapiUnlock(void) { LeaveCriticalSection(&nbapiLock); }

void thapiReport(const char *call, int error, int line) {
  const char *text = error > 0 ? strerror(error) : nullptr;
  char message[512];
  snprintf(message, sizeof message, "THAPI: %s (%d:%s) (%s %d)\n", call, error, text ? text : "unknown", reportedPath,
           line);
  pdPrint(0, 0, message);
}

bool thapiSemaphoreInit(TInfo *t) {
  HANDLE h = CreateSemaphoreW(nullptr, 0, 0x7fffffff, nullptr);
  t->semaphore.handle = h;
  if (!h) thapiReport("CreateSemaphore", (int)GetLastError(), 2601);
  return h != nullptr;
}

void thapiSemaphoreDestroy(TInfo *t) {
  if (t->semaphore.handle && !CloseHandle(semaphoreOf(t))) thapiReport("CloseHandle", (int)GetLastError(), 2612);
  t->semaphore.handle = nullptr;
}

void thapiSemaphoreSignal(TInfo *t) {
  if (!ReleaseSemaphore(semaphoreOf(t), 1, nullptr)) thapiReport("ReleaseSemaphore", (int)GetLastError(), __LINE__);
}

void thapiSemaphoreWait(TInfo *t) {
  t->waiting = 1;
  for (;;) {
    DWORD r = WaitForSingleObject(semaphoreOf(t), sliceMs);
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_TIMEOUT) {
      uint8_t now = stateOf(t);
      // The engine may have missed the wake-up: ask again every slice.
      if (now == tsReturning || now == tsCallingBack) asyncSetRequest(reqThreadedCalls, 2, 1);
      continue;
    }
    thapiReport("WaitForSingleObject", (int)GetLastError(), 1735);
    Sleep(sliceMs);  // a failing wait must not spin
  }
  t->waiting = 0;
}

int32_t thapiStartThread(TInfo *t, void (*body)(TInfo *)) {
  StartArgument *a = new (std::nothrow) StartArgument{t, body};
  if (!a) return ceNoHeap;
  unsigned id = 0;
  uintptr_t h = _beginthreadex(nullptr, 0, threadEntry, a, CREATE_SUSPENDED, &id);
  if (!h) {
    delete a;
    thapiReport("_beginthreadex", errno, 2561);
    return ceNoMoreThreads;
  }
  t->thread = id;
  t->threadHandle = (void *)h;
  if (!SetThreadPriority((HANDLE)h, workerPriority)) {
    thapiReport("SetThreadPriority", (int)GetLastError(), 2568);
    // The thread has run nothing: it ends by itself and hands the record
    // back (its state tells the caller so).
    setState(t, tsDying);
    ResumeThread((HANDLE)h);
    return ceThreadedCall;
  }
  ResumeThread((HANDLE)h);
  return 0;
}

void thapiThreadBegins(TInfo *) {}

void thapiThreadEnds(TInfo *t) {
  HANDLE h = (HANDLE)t->threadHandle;
  t->threadHandle = nullptr;
  if (h && !CloseHandle(h)) thapiReport("CloseHandle", (int)GetLastError(), 1885);
}

void thapiGuardedInnerCall(TInfo *t) {
  TInfoCallFrame *frame = t->frames;
  frame->inCall = 1;
  NBAPIInnerCall(t);
  frame->inCall = 0;
}

void thapiAbandonInnerCall(TInfoCallFrame *) {}

// A worker whose process terminated: its blocked synchronous I/O fails
// (ERROR_OPERATION_ABORTED), so that the C function returns by its own path;
// I/O it starts afterwards is not cancelled. No thread is terminated.
void thapiInterruptCall(TInfo *t) {
  t->cancelTimer = callOver;
  HANDLE h = (HANDLE)t->threadHandle;
  if (h && !CancelSynchronousIo(h) && GetLastError() != ERROR_NOT_FOUND)
    thapiReport("CancelSynchronousIo", (int)GetLastError(), __LINE__);
}

void thapiInterruptEnds(TInfo *t) { t->cancelTimer = callOver; }

void thapiYield(void) {
  if (!SwitchToThread()) Sleep(0);
}

void thapiSleep(void) { Sleep(1); }

ThapiThread thapiCurrentThread(void) { return GetCurrentThreadId(); }
uint32_t thapiCurrentThreadId(void) { return GetCurrentThreadId(); }
bool thapiSameThread(ThapiThread a, ThapiThread b) { return a == b; }
ThapiThread thapiEngineThread(void) { return engineThread; }

int thapiInitialise(void) {
  static bool lockMade = false;
  if (!lockMade) {
    InitializeCriticalSection(&nbapiLock);
    lockMade = true;
  }
  engineThread = GetCurrentThreadId();
  workerPriority = winWorkerPriority(GetThreadPriority(GetCurrentThread()));
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? (int)info.dwNumberOfProcessors : 1;
}

}  // extern "C"

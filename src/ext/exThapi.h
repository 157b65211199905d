// The threaded-call interface: C calls that run on pooled worker threads
// while the calling Smalltalk process waits on a Semaphore, and the
// engine-thread service (request 4) that hands their results back.
#pragma once
#include <csetjmp>
#include <cstdint>

#include "ext/exCallKinds.h"
#include "mman/mmObject.h"

// The operating system's thread and semaphore of a record: POSIX threads
// with a counted mutex and condition variable, or on Windows a thread id
// with its handle and a Win32 semaphore (src/plat/unxThapi.cpp,
// src/platpc/ntThapi.cpp implement them; exThapiOs.h lists the operations).
#ifdef _WIN32
using ThapiThread = uint32_t;  // the thread id
using ThapiJumpBuffer = jmp_buf;
struct TInfoSemaphore {
  void *handle;
};
#else
#include <pthread.h>
using ThapiThread = pthread_t;
using ThapiJumpBuffer = sigjmp_buf;
// A count with its mutex and condition variable.
struct TInfoSemaphore {
  int count;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};
#endif

enum TInfoState : uint8_t {
  tsNascent = 0,
  tsQuiescent = 1,
  tsCalling = 2,
  tsReturning = 3,
  tsCallingBack = 4,
  tsReturningBack = 5,
  tsDying = 6,
  tsDead = 7,
  tsCancelling = 8,
};

enum TInfoAllegiance : uint8_t { taFreelance = 0, taTied = 1, taForeign = 2, taForeignTied = 3 };

// One nesting level of calls on a thread; the platform fills the call block
// (function to argBytes) and the argument bytes after it, into whose start
// the worker writes the result.
struct TInfoCallFrame {
  TInfoCallFrame *outer;
  void *callbackThunk;
  uint32_t capacity;  // bytes of args
  volatile uint32_t inCall;
  CallCError error;
  ThapiJumpBuffer abortPoint;
  uint32_t function;
  int32_t errorWord;
  uint32_t resultKind;
  uint32_t structureSize;
  uint32_t argBytes;
  alignas(16) uint8_t args[];
};

struct TInfo {
  TInfo *next;
  ThapiThread thread;
  void *threadHandle;  // Windows: the handle of a worker, closed by its body
  // The system's id of the thread (0 while none): how a thread finds its
  // own record (thread-local data is not trusted, see thapiCurrentThreadId).
  uint32_t osThreadId;
  TInfoSemaphore semaphore;
  volatile int started;
  volatile int waiting;
  volatile uint8_t state;
  uint8_t allegiance;
  uint32_t index;
  int callOutCount;
  TInfoCallFrame *frames;
  void *callbackThunk;
  volatile uint32_t callbackWord;
  // Set while the process whose call the thread runs has terminated: the
  // thread is asked to leave the system call its C function blocks in
  // (thapiInterruptCall); cleared when the next call starts.
  volatile int cancelRequested;
  // The system's means of asking (Linux: a timer id), or callNotOver while
  // the call runs and none was made, callOver once the function returned.
  volatile int32_t cancelTimer;
  // The code of the called function's library, [stopLow, stopHigh), where
  // the call may be abandoned (empty for the C library or the engine), and
  // the times the thread has been asked (ext/exThapiStop.h).
  uint32_t stopLow, stopHigh;
  volatile uint32_t stopTicks;
};
constexpr int32_t callNotOver = -1, callOver = -2;

extern "C" {
// Told of every process that terminates (abandoned, or dropped from a run
// list without a context) so that threaded calls bound to it are released.
extern void (*NBAPICheckProcessTermination)(Oop process);
// Sets the threaded interface up (from initUserPrimitives at start-up).
void InitializeNBAPI(void);
// A TInfo for the process's call with room for frameBytes argument bytes, or
// the SmallInteger-coded error word (an Oop with low bits 11) as a pointer.
// The allegiance (the call flags' thread level) is accepted and not used:
// a thread is tied to a process only by primitive 1054.
TInfo *NBAPIThreadForCall(Oop process, uint32_t frameBytes, uint32_t allegiance);
// Whether NBAPIThreadForCall's answer is an error word.
inline bool isThreadError(TInfo *t) { return ((uintptr_t)t & 3) == 3; }
void NBAPISignalThreadForCallout(TInfo *tinfo);
Oop NBAPISemaphoreForCurrentProcess(void);
void NBAPIReleaseThreadIfUnwound(TInfo *tinfo);
int NBAPIAttachProcessToThread(Oop process);
int NBAPIDetachProcessFromThread(Oop process);
int NBAPIProcessHasAttachedThread(Oop process);
void NBAPIGetThreadLevels(int32_t *levels);
int NBAPISetThreadLevels(int32_t high, int32_t low);
void NBAPIYield(void);
TInfo *NBAPITInfoForThread(ThapiThread thread);
int NBAPIInvokeCallback(void *thunk, TInfoCallFrame *frame, uint32_t argumentLocation);
int NBAPICallbackReturn(Oop process, Oop answer);
void NBAPIServiceThreads(void);
// Whether a threaded call or a callback from another thread is in progress
// (its end will wake the engine).
int NBAPIAnyThreadBusy(void);
// Whether a thread waits for the answer of a callback through that thunk.
int NBAPIThunkInUse(void *thunk);
// Whether a thread other than the engine's may still wake it: a call or a
// callback in progress; a poll handler installed (threads of loaded
// libraries post request 2 with UPpostInterrupt or oePostInterrupt, and the
// handler turns it into signals); or a live callback thunk while the
// foreign-callback process waits for a thread to call it.
int NBAPIOthersMayWake(void);
// The Semaphore of a record's thread (from the Semaphore table).
Oop NBAPISemaphoreOf(TInfo *tinfo);
// A fault inside a worker's C function abandons its call (the fatal-signal
// handler's path on threads other than the engine's); returns otherwise.
void NBAPIAbandonThreadedCall(int signal, uint32_t value);
// The active record of the calling thread, or null; safe in a signal
// handler (a lock-free walk: records are never freed).
TInfo *NBAPIRecordOfCurrentThread(void);
// The registry slot of the Semaphore table (the process table follows it).
extern int NBAPITableIndex;
// Debug printers (on the debug log).
void printNBAPI(void);
void printNBAPIList(TInfo *list);
void printTInfo(TInfo *tinfo);
const char *stateof(TInfo *tinfo);
const char *allegianceName(uint8_t allegiance);

// The platform's halves (src/plat/unx86CallC).
TInfoCallFrame *NBAPIInnerCall(TInfo *tinfo);
Oop NBAPIReapInnerCall(TInfo *tinfo, CallCError *error, Oop holder);
int NBAPICallbackArgsInto(TInfo *tinfo, Oop *out);
// Their shared reading of a finished call's result as a result of that kind.
Oop reapInnerCallAs(TInfo *tinfo, uint32_t kind, CallCError *error, Oop holder);
void NBAPIReapCallbackReturn(TInfo *tinfo, Oop answer);

void initThreadPrimitives(void);
}

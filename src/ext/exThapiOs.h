// The operating-system half of the threaded interface, one implementation
// per system (src/plat/unxThapi.cpp: POSIX threads; src/platpc/ntThapi.cpp:
// Win32 threads, semaphores and a critical section). The logic in
// exThapi.cpp is the same on both.
#pragma once
#include <cstdint>

#include "ext/exThapi.h"

inline uint8_t stateOf(TInfo *t) { return __atomic_load_n(&t->state, __ATOMIC_ACQUIRE); }
inline void setState(TInfo *t, uint8_t s) { __atomic_store_n(&t->state, s, __ATOMIC_RELEASE); }

extern "C" {
// The NBAPI lock (guards the record lists).
void thapiLock(void);
void thapiUnlock(void);
// A record's semaphore: made (false, reported, when it cannot be), released,
// signalled once.
bool thapiSemaphoreInit(TInfo *t);
void thapiSemaphoreDestroy(TInfo *t);
void thapiSemaphoreSignal(TInfo *t);
// Step 2 of the wait loop: sets waiting, waits for one signal in slices of
// 50 ms (raising request 4 again at each empty slice while the record is
// Returning or CallingBack), clears waiting.
void thapiSemaphoreWait(TInfo *t);
// Starts a worker running body(t) and records its thread. Answers 0, or the
// call error code: ceNoHeap or ceNoMoreThreads when no thread can be made,
// ceThreadedCall when it cannot be given its priority (the record is then
// Dying: the thread runs only to end and hands the record back itself).
int32_t thapiStartThread(TInfo *t, void (*body)(TInfo *));
// Called first and last by a worker's body on its own thread.
void thapiThreadBegins(TInfo *t);
void thapiThreadEnds(TInfo *t);
// Runs the innermost frame's call on the worker: a fault inside the
// function fails only that call (the frame's error holds it).
void thapiGuardedInnerCall(TInfo *t);
// Leaves the worker's call in progress after a fault (the POSIX signal
// path; Windows calls are guarded by their own registration).
void thapiAbandonInnerCall(TInfoCallFrame *f);
// The process of the record's call has terminated: asks its thread to leave
// the blocking system call its C function waits in, until the function has
// returned (thapiInterruptEnds). Linux: a blocked read, write, wait, accept,
// connect, send or receive fails with EINTR, as if interrupted by a signal;
// Windows: blocked synchronous I/O is cancelled. The function returns by its
// own path (its clean-up runs), its result is dropped and the worker stays
// in the pool. Called on the engine thread under the NBAPI lock.
void thapiInterruptCall(TInfo *t);
// Called by the worker when its C function has returned: stops asking.
void thapiInterruptEnds(TInfo *t);
void thapiYield(void);
// Sleeps for about a millisecond.
void thapiSleep(void);
ThapiThread thapiCurrentThread(void);
// The system's id of the calling thread, never read from thread-local data:
// under the i386 user-mode emulator a thread that returns from a signal
// handler may find its thread pointer aimed at the newest thread's (the
// emulator keeps one descriptor table for all threads), and pthread_self()
// then answers that thread.
uint32_t thapiCurrentThreadId(void);
bool thapiSameThread(ThapiThread a, ThapiThread b);
ThapiThread thapiEngineThread(void);
// Once, at InitializeNBAPI: the processor count; Windows also reads the
// engine thread's priority there.
int thapiInitialise(void);
void thapiReport(const char *call, int error, int line);
}

// The signal machinery of the Linux build: the engine's handlers, the
// signals that the image may attach Semaphores to, and what a forked child
// must undo.
#pragma once
#include <csignal>
#include <cstdint>

#include <pthread.h>

constexpr int maxEngineSignal = 64;

extern "C" {
extern pthread_t smalltalkThread;  // the engine thread, which pdWakeup signals
// The kernel's id of the calling thread. Threads are told apart by this id,
// never by pthread_self() or other thread-local data: under the i386
// user-mode emulator a thread that returns from a signal handler may find
// its thread pointer aimed at the newest thread's (the emulator keeps one
// descriptor table for all threads), after which pthread_self() answers
// another thread's id.
uint32_t pdThreadId(void);
// On the engine thread, writes its thread pointer back into the descriptor
// its %gs selects (under the i386 user-mode emulator another thread's start
// overwrites it, and the next return from a handler would load that
// thread's); elsewhere, and where each thread has a descriptor of its own,
// nothing.
void pdRestoreThreadPointer(void);
extern int wakeupSignalReady;      // the engine's SIGIO handler is installed

// The critical signal set: the asynchronous signals and every registered one.
const sigset_t *criticalSignalSet(void);
// Installs the engine's handlers (on the calling thread, the engine thread)
// and its alternate signal stack.
void initSignals(void);
// Puts a signal under the engine's handler; 0 for a signal above 64.
int registerSignal(int signal);
// Some named signal (SIGINT, SIGUSR1, ...) has a Semaphore registered.
int anySignalSemaphoreRegistered(void);
// Adds the named signal records ("SIGCHLD", "SIGUSR1", ...).
void initSignalRegistration(void);
// In a forked child before exec: no timers, no engine handlers, no mask.
void setupChildSignals(void);
// Re-installs the engine's handler for a signal whose handler was changed:
// 0 when it cannot be read, the handler when it is the engine's, 1 after
// re-installing.
uintptr_t checkSigHandler(int signal);
// The clock tick in milliseconds for a clock of that many ticks per second
// (10 when unknown).
int32_t clockResolutionFor(long ticksPerSecond);
}

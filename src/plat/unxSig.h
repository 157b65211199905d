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

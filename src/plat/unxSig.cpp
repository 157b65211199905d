// The critical section of the Linux build: the asynchronous signals are
// blocked while the engine thread is inside it. Sections nest; only the
// outermost level changes the signal mask.
#include <csignal>
#include <initializer_list>

#include <pthread.h>

#include "ext/exError.h"
#include "plat/platform.h"
#include "plat/unxWakeup.h"

static const char thisFile[] = "src/plat/unxSig";

int criticalDepth = 0;
volatile int needMessageToWakeup = 0;
pthread_t smalltalkThread;
// SIGIO ends the process until the engine's handler is installed, so no
// wake-up is sent before then.
int wakeupSignalReady = 0;

static sigset_t criticalSignalSet() {
  static sigset_t set;
  static bool made;
  if (!made) {
    sigemptyset(&set);
    for (int signal : {SIGALRM, SIGIO, SIGCHLD, SIGFPE, SIGPIPE, SIGURG}) sigaddset(&set, signal);
    made = true;
  }
  return set;
}

extern "C" {

void pdBeginCritical(void) {
  if (++criticalDepth == 1) {
    sigset_t set = criticalSignalSet();
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
  }
}

void pdResetCritical(void) {
  criticalDepth = 0;
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void pdEndCritical(void) {
  if (--criticalDepth > 0) return;
  pdResetCritical();
}

void pdWakeup(int kind, int force) {
  if (kind == 1) return;
  if (!needMessageToWakeup && !force) return;
  needMessageToWakeup = 0;
  if (!wakeupSignalReady) return;
  int error = pthread_kill(smalltalkThread, SIGIO);
  if (error) reportErrorf(0x12000, thisFile, __LINE__, "pthread_kill failed, error %d", error);
}

// The alternate signal stack of the engine thread: installed once, kept for
// the life of the process (a handler may run at any time).
void pdInstallSignalStack(void) {
  static uint8_t *stack;
  if (!stack) stack = new uint8_t[pdSignalStackBytes];
  stack_t alt = {};
  alt.ss_sp = stack;
  alt.ss_size = pdSignalStackBytes;
  if (sigaltstack(&alt, nullptr) != 0)
    reportFatal("Unable to install the signal stack", esFatal | esCausePlatform, thisFile, __LINE__);
}

void pdSetSignalHandler(int signal, void (*handler)(int, siginfo_t *, void *)) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal, &action, nullptr) != 0)
    reportFatal("Unable to install a signal handler", esFatal | esCausePlatform, thisFile, __LINE__);
}

}  // extern "C"

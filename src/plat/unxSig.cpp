// The critical section of the Linux build: the asynchronous signals are
// blocked while the engine thread is inside it. Sections nest; only the
// outermost level changes the signal mask.
#include <csignal>
#include <initializer_list>

#include "plat/platform.h"

int criticalDepth = 0;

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

}  // extern "C"

// The threaded interface's POSIX threads: the NBAPI mutex, each record's
// counted mutex and condition variable, detached workers with every signal
// but the fault signals blocked, and the worker's call guarded by a jump
// point that the fatal-signal handler leaves through.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>

#include "ext/exError.h"
#include "ext/exThapiOs.h"
#include "plat/unxSig.h"
#include "stack/vmRequests.h"

static const char thisFile[] = "src/ext/exThapi";

namespace {

pthread_mutex_t nbapiLock = PTHREAD_MUTEX_INITIALIZER;
constexpr long sliceNs = 50 * 1000 * 1000;

void blockEngineSignals() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigdelset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct StartArgument {
  TInfo *t;
  void (*body)(TInfo *);
};

void *threadEntry(void *argument) {
  StartArgument a = *(StartArgument *)argument;
  delete (StartArgument *)argument;
  a.body(a.t);
  return nullptr;
}

}  // namespace

extern "C" {

void thapiLock(void) { pthread_mutex_lock(&nbapiLock); }
void thapiUnlock(void) { pthread_mutex_unlock(&nbapiLock); }

void thapiReport(const char *call, int error, int line) {
  if (error == ENOMEM) reportFatal(call, 0x406, thisFile, line);
  fprintf(stderr, "\a\aTHAPI: %s (%d:%s) (%s %d)\n", call, error, strerror(error), thisFile, line);
}

bool thapiSemaphoreInit(TInfo *t) {
  TInfoSemaphore *s = &t->semaphore;
  s->count = 0;
  int r = pthread_mutex_init(&s->mutex, nullptr);
  if (r == 0 && (r = pthread_cond_init(&s->cond, nullptr)) != 0) pthread_mutex_destroy(&s->mutex);
  if (r != 0) thapiReport("pthread_mutex/cond_init", r, __LINE__);
  return r == 0;
}

void thapiSemaphoreDestroy(TInfo *t) {
  pthread_cond_destroy(&t->semaphore.cond);
  pthread_mutex_destroy(&t->semaphore.mutex);
}

void thapiSemaphoreSignal(TInfo *t) {
  TInfoSemaphore *s = &t->semaphore;
  pthread_mutex_lock(&s->mutex);
  s->count++;
  pthread_cond_signal(&s->cond);
  pthread_mutex_unlock(&s->mutex);
}

void thapiSemaphoreWait(TInfo *t) {
  TInfoSemaphore *s = &t->semaphore;
  pthread_mutex_lock(&s->mutex);
  t->waiting = 1;
  while (s->count <= 0) {
    uint8_t now = stateOf(t);
    if (now == tsReturning || now == tsCallingBack) {
      // The engine may have missed the wake-up: ask again every 50 ms.
      timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += sliceNs;
      if (until.tv_nsec >= 1000000000) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000;
      }
      int r = pthread_cond_timedwait(&s->cond, &s->mutex, &until);
      now = stateOf(t);
      if (r == ETIMEDOUT && (now == tsReturning || now == tsCallingBack)) asyncSetRequest(reqThreadedCalls, 2, 1);
    } else {
      pthread_cond_wait(&s->cond, &s->mutex);
    }
  }
  s->count--;
  t->waiting = 0;
  pthread_mutex_unlock(&s->mutex);
}

int32_t thapiStartThread(TInfo *t, void (*body)(TInfo *)) {
  StartArgument *a = new (std::nothrow) StartArgument{t, body};
  if (!a) return ceNoHeap;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);  // an unsupported scope is tolerated
  int r = pthread_create(&t->thread, &attr, threadEntry, a);
  pthread_attr_destroy(&attr);
  if (r == 0) return 0;
  delete a;
  return r == ENOMEM || r == EAGAIN ? ceNoHeap : ceNoMoreThreads;
}

void thapiThreadBegins(TInfo *) { blockEngineSignals(); }
void thapiThreadEnds(TInfo *) {}

void thapiGuardedInnerCall(TInfo *t) {
  TInfoCallFrame *frame = t->frames;
  if (sigsetjmp(frame->abortPoint, 1) == 0) {
    frame->inCall = 1;
    NBAPIInnerCall(t);
  }
  frame->inCall = 0;
}

void thapiAbandonInnerCall(TInfoCallFrame *f) { siglongjmp(f->abortPoint, 1); }

void thapiYield(void) { sched_yield(); }
ThapiThread thapiCurrentThread(void) { return pthread_self(); }
uint32_t thapiCurrentThreadId(void) { return pdThreadId(); }
bool thapiSameThread(ThapiThread a, ThapiThread b) { return pthread_equal(a, b); }
ThapiThread thapiEngineThread(void) { return smalltalkThread; }

int thapiInitialise(void) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? (int)n : 1;
}

}  // extern "C"

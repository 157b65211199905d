// The threaded interface's POSIX threads: the NBAPI mutex, each record's
// counted mutex and condition variable, detached workers with every signal
// but the fault signals and the interrupt signal blocked, the worker's call
// guarded by a jump point that the fatal-signal handler leaves through, and
// the interruption of a call whose process has terminated.
//
// Interrupting a call. The C library's thread cancellation is not used: it
// acts only at cancellation points (a function computing in a loop is never
// stopped) and, under the i386 user-mode emulator without its thread-pointer
// fix, the engine thread could see a worker's cancellation request as its
// own (see thapiCurrentThreadId). Instead a timer sends the interrupt signal
// to the worker's kernel thread id every 10 ms until the function returns,
// and the handler decides by where the worker was (ext/exThapiStop.h): at
// the system call instruction of a read, write, wait, open, accept,
// connect, send or receive (about to enter it, or interrupted inside it and
// due to restart, as SA_RESTART arranges) that call fails with EINTR (the
// non-restarting waits, sleep, poll and select, fail with EINTR by
// themselves); in the called function's own library after the grace period
// the call is abandoned through its abort point, as after a fault; anywhere
// else (the C library, a lock's futex wait) the worker goes on untouched and
// the next signal tries again.
//
// The handler never returns through sigreturn: the emulator reloads the
// thread pointer there from the one descriptor table all threads share,
// which would give the worker the newest thread's thread-local data (the
// engine thread's handlers write its own back instead). It
// resumes the interrupted context itself (resumeInterrupted): the general
// registers, flags and stack pointer from the saved context, the x87 and
// SSE state from its saved image, the signal mask by a system call.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>

#include "ext/exError.h"
#include "ext/exThapiOs.h"
#include "ext/exThapiStop.h"
#include "plat/platform.h"
#include "plat/unxSig.h"
#include "stack/vmRequests.h"

static const char reportedPath[] = "src/ext/exThapi";

namespace {

pthread_mutex_t nbapiLock = PTHREAD_MUTEX_INITIALIZER;
constexpr long sliceNs = 50 * 1000 * 1000;

int interruptSignal() { return SIGRTMIN + 3; }
constexpr long interruptPeriodNs = 10 * 1000 * 1000;

void blockEngineSignals() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, interruptSignal()}) sigdelset(&set, s);
  pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

// ---- interrupting a call ----

// The blocking system calls that are cancellation points (i386 numbers),
// with the socketcall operations that are; given the saved registers.
bool isCancellationPoint(const greg_t *r) {
  switch (r[REG_EAX]) {
    case SYS_read: case SYS_write: case SYS_readv: case SYS_writev: case SYS_pread64: case SYS_pwrite64:
    case SYS_preadv: case SYS_pwritev: case SYS_open: case SYS_openat: case SYS_creat: case SYS_waitpid:
    case SYS_wait4: case SYS_waitid: case SYS_accept4: case SYS_connect: case SYS_recvfrom: case SYS_recvmsg:
    case SYS_sendto: case SYS_sendmsg: case SYS_recvmmsg: case SYS_sendmmsg: case SYS_msgrcv: case SYS_msgsnd:
      return true;
    case SYS_socketcall:  // 3 connect, 5 accept, 9-12 send/recv(from/to), 16-20 msg forms, accept4
      switch (r[REG_EBX]) {
        case 3: case 5: case 9: case 10: case 11: case 12: case 16: case 17: case 18: case 19: case 20: return true;
        default: return false;
      }
    default: return false;
  }
}

// Whether the saved context is at "int $0x80" (the kernel's vsyscall entry
// restarts a system call there too) with a cancellation point's number.
bool atCancellationPoint(const greg_t *r) {
  const uint8_t *ip = (const uint8_t *)r[REG_EIP];
  return ip[0] == 0xcd && ip[1] == 0x80 && isCancellationPoint(r);
}

}  // namespace

// Resumes the saved registers (general registers in sigcontext order) after
// loading the FPU state: fx (512 bytes, 16-aligned) by fxrstor and legacy
// (108 bytes) by frstor, each when not null. Writes four words below the
// saved stack pointer (the signal frame, no longer needed).
extern "C" __attribute__((noreturn)) void resumeInterrupted(const greg_t *regs, const void *fx, const void *legacy);
__asm__(
    ".text\n"
    ".globl resumeInterrupted\n"
    ".type resumeInterrupted, @function\n"
    "resumeInterrupted:\n"
    "  mov 8(%esp), %eax\n"
    "  test %eax, %eax\n"
    "  jz 1f\n"
    "  fxrstor (%eax)\n"
    "1:\n"
    "  mov 12(%esp), %eax\n"
    "  test %eax, %eax\n"
    "  jz 2f\n"
    "  frstor (%eax)\n"
    "2:\n"
    "  mov 4(%esp), %eax\n"
    "  mov 28(%eax), %ecx\n"   // ESP
    "  lea -16(%ecx), %ecx\n"
    "  mov 40(%eax), %edx\n"   // ECX
    "  mov %edx, 0(%ecx)\n"
    "  mov 64(%eax), %edx\n"   // EFL
    "  mov %edx, 4(%ecx)\n"
    "  mov 44(%eax), %edx\n"   // EAX
    "  mov %edx, 8(%ecx)\n"
    "  mov 56(%eax), %edx\n"   // EIP
    "  mov %edx, 12(%ecx)\n"
    "  mov 16(%eax), %edi\n"
    "  mov 20(%eax), %esi\n"
    "  mov 24(%eax), %ebp\n"
    "  mov 32(%eax), %ebx\n"
    "  mov 36(%eax), %edx\n"
    "  mov %ecx, %esp\n"
    "  pop %ecx\n"
    "  popfl\n"
    "  pop %eax\n"
    "  ret\n"
    ".size resumeInterrupted, .-resumeInterrupted\n");
static_assert(REG_EDI == 4 && REG_ESI == 5 && REG_EBP == 6 && REG_ESP == 7 && REG_EBX == 8 && REG_EDX == 9 &&
                  REG_ECX == 10 && REG_EAX == 11 && REG_EIP == 14 && REG_EFL == 16,
              "resumeInterrupted reads the i386 sigcontext order");

namespace {

// Saved FPU image of a signal frame: the 112-byte legacy area, then (when
// its magic word is 0) the 512-byte fxsave image.
constexpr size_t legacyFpuBytes = 108, fxsaveOffset = 112, fxsaveBytes = 512;

PD_SIGNAL_HANDLER void interruptHandler(int, siginfo_t *, void *context) {
  ucontext_t *uc = (ucontext_t *)context;
  greg_t regs[NGREG];
  memcpy(regs, uc->uc_mcontext.gregs, sizeof regs);
  TInfo *t = NBAPIRecordOfCurrentThread();
  TInfoCallFrame *f = t ? t->frames : nullptr;
  if (t && t->cancelRequested && f && f->inCall) {
    uint32_t pc = (uint32_t)regs[REG_EIP];
    uint32_t ticks = t->stopTicks + 1;
    t->stopTicks = ticks;
    switch (stopActionFor(atCancellationPoint(regs), inCodeRange(pc, t->stopLow, t->stopHigh), ticks)) {
      case StopAction::failSystemCall:
        regs[REG_EAX] = -EINTR;
        regs[REG_EIP] += 2;
        break;
      case StopAction::abandonCall:
        // The result is dropped (the process has gone); the jump restores
        // the worker's signal mask.
        f->error.code = ceThreadedCall;
        f->error.detail1 = 0;
        thapiAbandonInnerCall(f);
        break;
      case StopAction::leave: break;
    }
  }
  const uint8_t *fpu = (const uint8_t *)uc->uc_mcontext.fpregs;
  // (fxrstor wants 16-byte alignment; a handler's stack may have less.)
  uint8_t fxSpace[fxsaveBytes + 15];
  uint8_t *fx = (uint8_t *)(((uintptr_t)fxSpace + 15) & ~(uintptr_t)15);
  uint8_t legacy[legacyFpuBytes];
  bool hasFx = false;
  if (fpu) {
    memcpy(legacy, fpu, legacyFpuBytes);
    uint16_t magic;
    memcpy(&magic, fpu + 110, 2);
    if ((hasFx = magic == 0)) memcpy(fx, fpu + fxsaveOffset, fxsaveBytes);
  }
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &uc->uc_sigmask, nullptr, _NSIG / 8);
  resumeInterrupted(regs, hasFx ? fx : nullptr, fpu ? legacy : nullptr);
}

// The executable segment of the loaded module that holds an address.
struct ModuleQuery {
  uintptr_t address;
  uintptr_t low, high;
};

int findCodeSegment(dl_phdr_info *info, size_t, void *data) {
  ModuleQuery *q = (ModuleQuery *)data;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (q->address >= start && q->address - start < ph.p_memsz) {
      q->low = start;
      q->high = start + ph.p_memsz;
      return 1;
    }
  }
  return 0;
}

bool codeSegmentOf(const void *address, ModuleQuery *q) {
  *q = {(uintptr_t)address, 0, 0};
  return dl_iterate_phdr(findCodeSegment, q) != 0;
}

// The code of the library of a called function where its call may be
// abandoned: none when that library is the C library (its allocator, its
// threads, its loader) or the engine itself, whose locks and state must
// never be left half-way.
void abandonableCode(uint32_t function, uint32_t *low, uint32_t *high) {
  *low = *high = 0;
  ModuleQuery m;
  if (!codeSegmentOf((const void *)(uintptr_t)function, &m)) return;
  const void *kept[] = {(const void *)&malloc, (const void *)&pthread_mutex_lock, (const void *)&dlopen,
                        (const void *)&thapiInterruptCall};
  for (const void *k : kept)
    if ((uintptr_t)k >= m.low && (uintptr_t)k < m.high) return;
  *low = (uint32_t)m.low;
  *high = (uint32_t)m.high;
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
  if (error == ENOMEM) reportFatal(call, 0x406, reportedPath, line);
  const char *text = strerror(error);
  fprintf(debugLogStream(), "\a\aTHAPI: %s (%d:%s) (%s %d)\n", call, error, text ? text : "unknown", reportedPath, line);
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
  // The worker starts with the engine's signals blocked (it never handles
  // them), and no handler runs on this thread until its thread pointer is
  // back in the descriptor that the new thread's overwrote (pdRestoreThreadPointer).
  sigset_t blocked, previous;
  sigfillset(&blocked);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigdelset(&blocked, s);
  // Refusals that may pass are tried again a few times, 1 to 8 ms apart:
  // EAGAIN (a passing shortage of threads or memory) and EPERM (these
  // attributes ask for nothing that needs a permission, so only a passing
  // refusal, such as an emulator's failure to make its own host thread,
  // answers it).
  int r;
  for (int attempt = 0;; attempt++) {
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    r = pthread_create(&t->thread, &attr, threadEntry, a);
    pdRestoreThreadPointer();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (r == 0 || attempt == 4 || (r != EAGAIN && r != EPERM)) break;
    timespec pause = {0, (1000 * 1000) << attempt};
    nanosleep(&pause, nullptr);
  }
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
void thapiSleep(void) {
  timespec ms = {0, 1000 * 1000};
  nanosleep(&ms, nullptr);
}
ThapiThread thapiCurrentThread(void) { return pthread_self(); }
uint32_t thapiCurrentThreadId(void) { return pdThreadId(); }
bool thapiSameThread(ThapiThread a, ThapiThread b) { return pthread_equal(a, b); }
ThapiThread thapiEngineThread(void) { return smalltalkThread; }

void thapiInterruptCall(TInfo *t) {
  // The function of the innermost call (a callback's frame has none): the
  // worker goes back into it when an answered callback returns.
  TInfoCallFrame *call = t->frames;
  while (call && call->callbackThunk) call = call->outer;
  t->stopTicks = 0;
  abandonableCode(call ? call->function : 0, &t->stopLow, &t->stopHigh);
  sigevent ev;
  memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = interruptSignal();
  ev._sigev_un._tid = (pid_t)t->osThreadId;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) {
    thapiReport("timer_create", errno, __LINE__);
    return;
  }
  int32_t id = (int32_t)(intptr_t)timer;  // a word on this build
  int32_t expected = callNotOver;
  if (!__atomic_compare_exchange_n(&t->cancelTimer, &expected, id, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    timer_delete(timer);  // the function has returned meanwhile
    return;
  }
  itimerspec every = {{0, interruptPeriodNs}, {0, 1000 * 1000}};
  if (timer_settime(timer, 0, &every, nullptr) != 0) thapiReport("timer_settime", errno, __LINE__);
}

void thapiInterruptEnds(TInfo *t) {
  int32_t id = __atomic_exchange_n(&t->cancelTimer, callOver, __ATOMIC_ACQ_REL);
  if (id != callNotOver && id != callOver) timer_delete((timer_t)(intptr_t)id);
}

int thapiInitialise(void) {
  static bool installed = false;
  if (!installed) {
    struct sigaction action = {};
    action.sa_sigaction = interruptHandler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);
    if (sigaction(interruptSignal(), &action, nullptr) != 0) thapiReport("sigaction", errno, __LINE__);
    installed = true;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? (int)n : 1;
}

}  // extern "C"

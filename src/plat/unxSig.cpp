// Signals of the Linux build: the engine's only asynchronous machinery.
//
// Every asynchronous signal becomes engine requests: the handlers record the
// signal in a pending set, raise request 5 and the request of the signal's
// kind, and return; they never touch object memory. The engine thread later
// serves the requests and signals Semaphores. Two pending sets alternate, so
// that the handlers never write into the set being read.
//
// Invariants:
// - every engine handler runs on the alternate signal stack (a handler may
//   arrive while translated code runs on a 4096-byte stack page) with the
//   whole critical signal set blocked, so the engine's handlers never nest:
//   a newly registered signal joins the set and every handler is
//   re-installed with the larger mask;
// - the critical section is the engine thread's mask: the critical signal set
//   from the first level on, nothing once the outermost level is left;
// - handlers preserve errno;
// - a handler that returns on the engine thread first puts the engine
//   thread's thread pointer back into its descriptor (see "The engine
//   thread's thread pointer" below).
#include "plat/unxSig.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>

#if defined(__i386__)
#include <asm/ldt.h>
#include <ucontext.h>
#endif
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "ext/exCallFault.h"
#include "ext/exEnviron.h"
#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "mman/mmRegistry.h"
#include "mman/mmSignal.h"
#include "plat/platform.h"
#include "plat/unxWakeup.h"
#include "stack/profile.h"
#include "stack/vmRequests.h"

static const char reportedPath[] = "src/plat/unxSig";

constexpr ErrorStatus handlerFailure = 0x18400;

int criticalDepth = 0;
volatile int needMessageToWakeup = 0;
pthread_t smalltalkThread;
// SIGIO ends the process until the engine's handler is installed, so no
// wake-up is sent before then.
int wakeupSignalReady = 0;
// The engine thread's kernel id (see pdThreadId).
static uint32_t smalltalkThreadId;

namespace {

sigset_t criticalSet;
sigset_t registeredSet;

// The signals the engine ignores, and whether each was ignored already when
// the engine started: a child gets them back as the engine found them.
constexpr int ignoredSignals[] = {SIGHUP, SIGTTIN, SIGTTOU, SIGXCPU, SIGXFSZ};
bool ignoredAtStart[sizeof ignoredSignals / sizeof ignoredSignals[0]];

// ---- The engine thread's thread pointer.
//
// The i386 user-mode emulator keeps one descriptor table for all threads of
// a process: each new thread's TLS descriptor is written into the slot that
// every thread's %gs selects, and a return from a signal handler reloads %gs
// from that slot. The engine thread then went on with the newest thread's
// thread-local data (errno, the C library's system call entry), and once
// that thread (a trimmed worker) had ended and its stack was unmapped, every
// system call faulted, and the fault handler's own system calls faulted:
// the engine spun for ever. So every engine handler that returns on the
// engine thread first writes the engine thread's own base back into its
// descriptor, and a thread start does it after pthread_create. A kernel
// keeps the descriptors per thread: at start-up one thread is made and
// ended, and if the engine thread's descriptor still holds its own base
// afterwards, the table is the thread's own and no handler writes it (a
// system call saved on every signal). Where a preloaded fix-up gives each
// thread a descriptor of its own in the local table (the engine's selector
// names the LDT), nothing is written either.
uint32_t engineTlsBase;
int engineTlsEntry = -1;

#if defined(__i386__)
uint32_t currentTlsBase() {
  uint32_t base;
  __asm__ volatile("movl %%gs:0, %0" : "=r"(base));
  return base;
}

void writeEngineDescriptor() {
  struct user_desc d;
  memset(&d, 0, sizeof d);
  d.entry_number = (unsigned)engineTlsEntry;
  d.base_addr = engineTlsBase;
  d.limit = 0xfffff;
  d.seg_32bit = 1;
  d.limit_in_pages = 1;
  d.useable = 1;
  syscall(SYS_set_thread_area, &d);
}

void *probeThread(void *) { return nullptr; }

// Whether another thread's start wrote over the engine thread's descriptor:
// true unless the descriptor, read back after a thread has started and
// ended, still holds the engine thread's base. Where the probe cannot be
// made or read, the answer is the safe one (shared).
bool descriptorsShared() {
  pthread_t probe;
  if (pthread_create(&probe, nullptr, probeThread, nullptr) != 0) return true;
  pthread_join(probe, nullptr);
  struct user_desc d;
  memset(&d, 0, sizeof d);
  d.entry_number = (unsigned)engineTlsEntry;
  if (syscall(SYS_get_thread_area, &d) != 0) return true;
  return d.base_addr != engineTlsBase;
}

void recordEngineThreadPointer() {
  uint16_t selector;
  __asm__ volatile("movw %%gs, %0" : "=r"(selector));
  engineTlsBase = currentTlsBase();
  // A global-table selector with a descriptor: index from bit 3 on.
  engineTlsEntry = (selector & 4) == 0 && selector >= 8 ? selector >> 3 : -1;
  if (engineTlsEntry < 0) return;
  if (descriptorsShared()) writeEngineDescriptor();
  else engineTlsEntry = -1;
}
#else
void recordEngineThreadPointer() {}
#endif

sigset_t pendingSets[2];
volatile sig_atomic_t pendingSelector = 0;
// Handlers that other code had installed before the engine took the signal.
struct sigaction chained[maxEngineSignal + 1];

PD_SIGNAL_HANDLER void asyncSignalHandler(int signal, siginfo_t *info, void *context);
PD_SIGNAL_HANDLER void profileSignalHandler(int signal, siginfo_t *info, void *context);
PD_SIGNAL_HANDLER void fatalSignalHandler(int signal, siginfo_t *info, void *context);

const sigset_t &criticalSignals() {
  static bool made;
  if (!made) {
    sigemptyset(&criticalSet);
    for (int signal : {SIGALRM, SIGIO, SIGCHLD, SIGFPE, SIGPIPE, SIGURG}) sigaddset(&criticalSet, signal);
    sigemptyset(&registeredSet);
    made = true;
  }
  return criticalSet;
}

// The shared handler record: the critical set as mask, the alternate stack,
// no automatic restart (interrupted calls fail with EINTR).
struct sigaction sharedRecord(void (*handler)(int, siginfo_t *, void *), int extraFlags) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  action.sa_mask = criticalSignals();
  action.sa_flags = SA_SIGINFO | SA_NOCLDSTOP | SA_ONSTACK | extraFlags;
  return action;
}

bool isEngineHandler(const struct sigaction &action) {
  if (!(action.sa_flags & SA_SIGINFO)) return false;
  return action.sa_sigaction == asyncSignalHandler || action.sa_sigaction == profileSignalHandler ||
         action.sa_sigaction == fatalSignalHandler;
}

void install(int signal, const struct sigaction &action, const char *what) {
  if (sigaction(signal, &action, nullptr) != 0) reportFatal(makeMsg(what), handlerFailure, reportedPath, __LINE__);
}

// Handlers installed before the critical set grew block only the old set.
void refreshHandlerMasks() {
  for (int signal = 1; signal <= maxEngineSignal; signal++) {
    struct sigaction current;
    if (sigaction(signal, nullptr, &current) != 0 || !isEngineHandler(current)) continue;
    if (current.sa_sigaction == fatalSignalHandler) continue;
    current.sa_mask = criticalSignals();
    sigaction(signal, &current, nullptr);
  }
}

void callChained(int signal, siginfo_t *info, void *context) {
  const struct sigaction &c = chained[signal];
  if (c.sa_flags & SA_SIGINFO) {
    if (c.sa_sigaction) c.sa_sigaction(signal, info, context);
  } else if (c.sa_handler != SIG_DFL && c.sa_handler != SIG_IGN) {
    c.sa_handler(signal);
  }
}

PD_SIGNAL_HANDLER void asyncSignalHandler(int signal, siginfo_t *info, void *context) {
  int savedErrno = errno;
  sigaddset(&pendingSets[pendingSelector], signal);
  setRequest(reqSignalSemaphores);
  if (signal > 0 && signal <= maxEngineSignal) callChained(signal, info, context);
  switch (signal) {
    case SIGPIPE:
    case SIGURG:
    case SIGIO: setRequest(reqInput); break;
    case SIGALRM: setRequest(reqTimer); break;
    case SIGCHLD: setRequest(reqChildStatus); break;
    default: break;
  }
  pdWakeup(1, 0);  // the signal itself has interrupted a waiting poll
  pdRestoreThreadPointer();
  errno = savedErrno;
}

// A sample counts the program counter that the tick interrupted (the
// signal's saved EIP), so that the buffers show where the time went; a tick
// without a context counts as an other-sample.
PD_SIGNAL_HANDLER void profileSignalHandler(int, siginfo_t *, void *context) {
  int savedErrno = errno;
  uint32_t pc = 0;
#if defined(__i386__)
  if (context) pc = (uint32_t)((const ucontext_t *)context)->uc_mcontext.gregs[REG_EIP];
#endif
  incrementProfile(pc);
  pdRestoreThreadPointer();
  errno = savedErrno;
}

// A fault inside a call-out fails the call-out; any other fault repeats
// under the default action and ends the process.
PD_SIGNAL_HANDLER void fatalSignalHandler(int signal, siginfo_t *, void *) {
  maybeCallCFatalError(signal, 0xffffffffu);
  struct sigaction current;
  if (sigaction(signal, nullptr, &current) != 0 || !(current.sa_flags & SA_SIGINFO) ||
      current.sa_sigaction != fatalSignalHandler)
    return;
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  fallback.sa_flags = SA_NODEFER | SA_NOCLDSTOP;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
}

// ---- Named signal Semaphores.

Oop setSignalSemaphore(Oop value, RegisteredNamedObject *record);

RegisteredNamedObject signalRecord(const char *name, int signal) {
  return namedObject(name, rnSlotValue, namedValue(0), setSignalSemaphore, (int16_t)signal);
}

static_assert(SIGCHLD == 17 && SIGCONT == 18 && SIGHUP == 1 && SIGINT == 2 && SIGIO == 29 && SIGPIPE == 13 &&
              SIGQUIT == 3 && SIGTERM == 15 && SIGURG == 23 && SIGUSR1 == 10 && SIGUSR2 == 12);

RegisteredNamedObject signalRecords[] = {
    signalRecord("SIGCHLD", SIGCHLD), signalRecord("SIGCONT", SIGCONT), signalRecord("SIGHUP", SIGHUP),
    signalRecord("SIGINT", SIGINT),   signalRecord("SIGIO", SIGIO),     signalRecord("SIGPIPE", SIGPIPE),
    signalRecord("SIGQUIT", SIGQUIT), signalRecord("SIGTERM", SIGTERM), signalRecord("SIGURG", SIGURG),
    signalRecord("SIGUSR1", SIGUSR1), signalRecord("SIGUSR2", SIGUSR2),
};

Oop setSignalSemaphore(Oop value, RegisteredNamedObject *record) {
  bool semaphore = isHeapOop(value) && classOf(value) == sysOop(semaphoreClassX);
  if (value != nilOop() && !semaphore) return PrimitiveErrorCodes(pfWrongClass);
  if (!registerSignal(record->capacity)) return PrimitiveErrorCodes(pfUnsupported);
  return 0;
}

// Signals the Semaphores of the named signals in the set.
void signalSIGNALSemaphores(const sigset_t *set) {
  for (int i = 0; i <= maxRegNameIndex; i++) {
    const RegisteredNamedObject *r = regNames[i];
    if (r->setter != setSignalSemaphore) continue;
    int slot = (int)namedValueWord(r);
    if (slot <= 0 || sysOop(slot) == nilOop() || sigismember(set, r->capacity) != 1) continue;
    asynchSignal(sysOop(slot));
  }
}

void emptyHandler(int) {}

}  // namespace

// A named signal has a Semaphore registered: a signal from outside may still
// wake a process that waits on it.
extern "C" int anySignalSemaphoreRegistered(void) {
  for (int i = 0; i <= maxRegNameIndex; i++) {
    const RegisteredNamedObject *r = regNames[i];
    if (r->setter != setSignalSemaphore) continue;
    int slot = (int)namedValueWord(r);
    if (slot > 0 && sysOop(slot) != nilOop()) return 1;
  }
  return 0;
}

extern "C" {

// ---- The critical section.

const sigset_t *criticalSignalSet(void) { return &criticalSignals(); }

void pdBeginCritical(void) {
  if (++criticalDepth == 1) pthread_sigmask(SIG_SETMASK, &criticalSignals(), nullptr);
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

// ---- Wake-up.

void pdWakeup(int kind, int force) {
  if (kind == 1) return;
  // Pairs with the idle wait's fence between setting the flag and looking at
  // the requests: either it sees this thread's request or this thread sees
  // the flag.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (!needMessageToWakeup && !force) return;
  needMessageToWakeup = 0;
  if (!wakeupSignalReady) return;
  int error = pthread_kill(smalltalkThread, SIGIO);
  if (error) reportErrorf(0x12000, reportedPath, __LINE__, "pthread_kill failed, error %d", error);
}

void pdAckChildSignal(void) {}

uint32_t pdThreadId(void) { return (uint32_t)syscall(SYS_gettid); }

int pdOnEngineThread(void) { return pdThreadId() == smalltalkThreadId; }

void pdRestoreThreadPointer(void) {
#if defined(__i386__)
  // Only the engine thread, which sees its own base until %gs is reloaded.
  if (engineTlsEntry < 0 || currentTlsBase() != engineTlsBase) return;
  writeEngineDescriptor();
#endif
}

// ---- Installation.

void initSignals(void) {
  criticalSignals();
  sigemptyset(&pendingSets[0]);
  sigemptyset(&pendingSets[1]);
  pendingSelector = 0;
  smalltalkThread = pthread_self();
  smalltalkThreadId = pdThreadId();
  recordEngineThreadPointer();
  pdInstallSignalStack();

  struct sigaction fatal = sharedRecord(fatalSignalHandler, SA_NODEFER);
  install(SIGSEGV, fatal, "setting SEGV handler");
  install(SIGBUS, fatal, "setting BUS handler");
  install(SIGILL, fatal, "setting ILL handler");

  struct sigaction async = sharedRecord(asyncSignalHandler, 0);
  install(SIGIO, async, "setting POLL handler");
  install(SIGALRM, async, "setting ALRM handler");
  install(SIGCHLD, async, "setting CHILD handler");
  install(SIGPIPE, async, "setting PIPE handler");
  install(SIGURG, async, "setting URG handler");

  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  static bool startNoted;
  for (size_t i = 0; i < sizeof ignoredSignals / sizeof ignoredSignals[0]; i++) {
    struct sigaction found;
    if (sigaction(ignoredSignals[i], &ignore, &found) == 0 && !startNoted)
      ignoredAtStart[i] = !(found.sa_flags & SA_SIGINFO) && found.sa_handler == SIG_IGN;
  }
  startNoted = true;
  wakeupSignalReady = 1;
}

int registerSignal(int signal) {
  if (signal < 1 || signal > maxEngineSignal) return 0;
  criticalSignals();
  sigaddset(&registeredSet, signal);
  sigaddset(&criticalSet, signal);
  pdBeginCritical();
  bool profiling = signal == SIGPROF;
  struct sigaction action = profiling ? sharedRecord(profileSignalHandler, SA_NODEFER)
                                      : sharedRecord(asyncSignalHandler, 0);
  struct sigaction previous;
  if (sigaction(signal, &action, &previous) != 0)
    reportFatal(makeMsg("setting signal handler"), handlerFailure, reportedPath, __LINE__);
  bool plain = !(previous.sa_flags & SA_SIGINFO) &&
               (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN);
  if (!plain && !isEngineHandler(previous)) chained[signal] = previous;
  refreshHandlerMasks();
  pdEndCritical();
  return 1;
}

void initSignalRegistration(void) {
  for (RegisteredNamedObject &record : signalRecords) addRegisteredNamedObject(&record);
}

void SIGNALSemaphoreResponse(void) {
  int filled = pendingSelector;
  sigemptyset(&pendingSets[1 - filled]);
  pendingSelector = 1 - filled;
  signalSIGNALSemaphores(&pendingSets[filled]);
}

void setupChildSignals(void) {
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  setitimer(ITIMER_VIRTUAL, &off, nullptr);
  setitimer(ITIMER_PROF, &off, nullptr);
  struct sigaction empty = {};
  empty.sa_handler = emptyHandler;
  sigemptyset(&empty.sa_mask);
  for (int signal = 1; signal <= maxEngineSignal; signal++)
    if (sigismember(&registeredSet, signal) == 1) sigaction(signal, &empty, nullptr);
  // An ignored signal stays ignored across exec: the new program would not
  // end on a hang-up of its terminal, nor stop for terminal input.
  struct sigaction found = {};
  sigemptyset(&found.sa_mask);
  for (size_t i = 0; i < sizeof ignoredSignals / sizeof ignoredSignals[0]; i++) {
    found.sa_handler = ignoredAtStart[i] ? SIG_IGN : SIG_DFL;
    sigaction(ignoredSignals[i], &found, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

uintptr_t checkSigHandler(int signal) {
  struct sigaction current;
  if (sigaction(signal, nullptr, &current) != 0) return 0;
  if (isEngineHandler(current)) return (uintptr_t)current.sa_sigaction;
  struct sigaction action = sharedRecord(asyncSignalHandler, 0);
  if (sigaction(signal, &action, nullptr) != 0) doReportError(makeMsg("resetting handler"), 0x18000, reportedPath, __LINE__);
  return 1;
}

// ---- The alternate signal stack.

// Installed once, kept for the life of the process (a handler may run at
// any time).
void pdInstallSignalStack(void) {
  static uint8_t *stack;
  if (!stack) stack = new uint8_t[pdSignalStackBytes];
  stack_t alt = {};
  alt.ss_sp = stack;
  alt.ss_size = pdSignalStackBytes;
  if (sigaltstack(&alt, nullptr) != 0)
    reportFatal("Unable to install the signal stack", esFatal | esCausePlatform, reportedPath, __LINE__);
}

void pdSetSignalHandler(int signal, void (*handler)(int, siginfo_t *, void *)) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal, &action, nullptr) != 0)
    reportFatal("Unable to install a signal handler", esFatal | esCausePlatform, reportedPath, __LINE__);
}

}  // extern "C"

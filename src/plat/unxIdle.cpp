// Asynchronous I/O and the idle wait of the Linux build.
//
// Smalltalk processes never block the engine in a read, write or accept:
// the image's descriptors are non-blocking and raise SIGIO, and a process
// that must wait for one waits on a Semaphore recorded in IOSemaphoreArray.
// The engine signals it once the descriptor is ready: when the input request
// is served (signal_userfds), or at once when the registering primitive
// finds the descriptor ready. When no process can run, the scheduler sleeps
// in waitForIO: one poll over every waited descriptor and the system
// descriptors, bounded by the next timer deadline and interrupted by any
// signal.
//
// Invariants:
// - a descriptor's read or write bit is set exactly while a Semaphore may
//   wait in its slot; a registration is one-shot: signalling or clearing
//   empties the slot and the bit;
// - no lost wake-up: the asynchronous signals stay blocked from the last look
//   at the requests until ppoll unblocks them atomically, and
//   needMessageToWakeup is set (with a full fence) before that look, so a
//   request raised meanwhile by a handler or another thread either is seen or
//   interrupts the poll;
// - only the engine thread uses any of this.
#include "plat/unxIdle.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ext/exError.h"
#include "ext/exOption.h"
#include "ext/exPrimUtil.h"
#include "ext/exThapi.h"
#include "ext/exTimer.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "plat/unxFdLimit.h"
#include "plat/unxOsPrim.h"
#include "mman/mmRt.h"
#include "mman/mmSignal.h"
#include "plat/platform.h"
#include "plat/unxSig.h"
#include "plat/unxWakeup.h"
#include "stack/vmRequests.h"
#include "tran/primCall.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/plat/unxIdle";

int max_fds = 0;
int max_ufds = 0;
int used_ufds = 0;
FdWaitSets fdWaitSets = {nullptr, nullptr, nullptr, -1};
int ioSemaphoreArrayX = 0;
int ioa_classX = 0;

namespace {

struct pollfd *pollSet = nullptr;
int pollCapacity = 0;

bool traceIdlePoll() { return (qvtOptions & qoTraceIdlePoll) != 0; }

void setBit(uint8_t *bits, int n) { bits[n >> 3] |= (uint8_t)(1u << (n & 7)); }
void clearBit(uint8_t *bits, int n) { bits[n >> 3] &= (uint8_t)~(1u << (n & 7)); }
bool testBit(const uint8_t *bits, int n) { return (bits[n >> 3] >> (n & 7)) & 1; }

uint8_t *waitBits(int forWrite) { return forWrite ? fdWaitSets.writeWaited : fdWaitSets.readWaited; }

void raiseHighest(int fd) {
  if (fd > fdWaitSets.highest) fdWaitSets.highest = fd;
}

// Descriptors open now: from /proc when it lists them, else by asking each.
void countOpenDescriptors(int *count, int *highest) {
  *count = 0;
  *highest = -1;
  if (DIR *dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (struct dirent *entry = readdir(dir)) {
      char *end;
      long fd = strtol(entry->d_name, &end, 10);
      if (*end || end == entry->d_name || fd == own || fd < 0 || fd >= max_fds) continue;
      ++*count;
      if (fd > *highest) *highest = (int)fd;
    }
    closedir(dir);
    return;
  }
  for (int fd = 0; fd < max_fds; fd++)
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      ++*count;
      *highest = fd;
    }
}

// The Array that holds flat slot s of IOSemaphoreArray, and the index in it;
// with make, a missing second-level Array is made. Null when there is none
// (or it cannot be made: then *failure is set).
// The Arrays are reachable from the image (through the registry): one that
// no longer holds the slot counts as none.
ObjectHeader *ioSemaphoreHolder(uint32_t s, uint32_t *index, bool make, Oop *failure) {
  auto holds = [](Oop array, uint32_t slot) {
    return isHeapOop(array) && array != nilOop() && hasPointers(hdr(array)) && slot < slotCount(hdr(array));
  };
  Oop topOop = sysOop(ioSemaphoreArrayX);
  if ((uint32_t)max_fds <= flatIOSemaphoreFds) {
    *index = s;
    return holds(topOop, s) ? hdr(topOop) : nullptr;
  }
  uint32_t chunk = s >> ioSemaphoreChunkShift;
  *index = s & (ioSemaphoreChunk - 1);
  if (!holds(topOop, chunk)) return nullptr;
  ObjectHeader *top = hdr(topOop);
  Oop second = slotsOf(top)[chunk];
  if (second != nilOop()) return holds(second, *index) ? hdr(second) : nullptr;
  if (!make) return nullptr;
  ObjectHeader *fresh = allocVSObj(sysOop(arrayClassX), ioSemaphoreChunk);
  if (!fresh) {
    *failure = PrimitiveErrorCodes(pfNoMemory);
    return nullptr;
  }
  top = hdr(sysOop(ioSemaphoreArrayX));
  storeSlot(top, chunk, oopOf(fresh), reportedPath, __LINE__);
  return fresh;
}

// Empties the slot of a registration and answers what it held (nil if none).
Oop takeIOSemaphore(int fd, int forWrite) {
  clearBit(waitBits(forWrite), fd);
  if (!ioSemaphoreArrayX) return nilOop();
  uint32_t index;
  Oop unused;
  ObjectHeader *holder = ioSemaphoreHolder(2 * (uint32_t)fd + (uint32_t)forWrite, &index, false, &unused);
  if (!holder) return nilOop();
  Oop semaphore = slotsOf(holder)[index];
  slotsOf(holder)[index] = nilOop();
  return semaphore;
}

void tracePoll(const char *who, int count) {
  for (int i = 0; i < count && i < pollCapacity; i++)
    printf("%s poll %d 0x%x -> 0x%x (r %x w %x e %x)\n", who, pollSet[i].fd, pollSet[i].events, pollSet[i].revents,
           pollForReading, pollForWriting, polledError);
  fflush(stdout);
}

bool ensurePollCapacity(int needed) {
  if (pollCapacity >= needed) return true;
  void *grown = realloc(pollSet, (size_t)needed * sizeof(struct pollfd));
  if (!grown) return false;
  pollSet = (struct pollfd *)grown;
  pollCapacity = needed;
  return true;
}

struct timespec millisecondsAsTimespec(int ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (long)(ms % 1000) * 1000000;
  return t;
}

// ---- Primitives.

bool isSemaphore(Oop o) { return isHeapOop(o) && classOf(o) == sysOop(semaphoreClassX); }

Oop primInitIO(Oop, Oop accessor) {
  if (!isHeapOop(accessor) || classOf(accessor) != sysOop(arrayClassX) || !hasPointers(hdr(accessor)) ||
      slotCount(hdr(accessor)) != 3)
    return fail(pfBadArgument);
  if (Oop error = initIOSemMachinery()) return failPrimitive(error);
  static const char platformName[] = "unix sysV I386 linux";
  uint32_t length = sizeof platformName - 1;
  ObjectHeader *name = allocVSObj(sysOop(byteStringClassX), length);
  if (!name) return fail(pfBadReceiver);
  memcpy(bytesOf(name), platformName, length);
  if (ioa_classX <= 0) {
    int slot = allocSysOopSlot();
    if (slot < 0) return fail(pfBadReceiver);
    ioa_classX = slot;
  }
  registerSysOop(slotsOf(hdr(accessor))[2], ioa_classX);
  return oopOf(name);
}

// Primitives 668 and 685: register (or clear) the wait, then look once.
Oop primWaitForDescriptor(Oop receiver, Oop semaphore, Oop forWriteOop) {
  int fd;
  if (!osValidDescriptorOf(receiver, &fd)) return fail(pfBadReceiver);
  if ((forWriteOop != trueOop() && forWriteOop != falseOop()) || (semaphore != nilOop() && !isSemaphore(semaphore)))
    return fail(pfBadArgument);
  int forWrite = forWriteOop == trueOop();
  bool registering = semaphore != nilOop();
  if (registering) {
    if (Oop error = setIOsem(fd, forWrite, semaphore)) return failPrimitive(error);
  } else {
    clearIOsem(fd, forWrite);
  }
  struct pollfd p = {fd, forWrite ? pollForWriting : pollForReading, 0};
  int n;
  do n = poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    int error = errno;
    clearIOsem(fd, forWrite);
    return failPrimitive(cloneErrorWith(PrimitiveErrorCodes(pfOsError), (uint32_t)error));
  }
  bool ready = n > 0 && (p.revents & (forWrite ? polledWritable : polledReadable));
  if (!ready) return falseOop();
  if (registering) signalIOsem(fd, forWrite);
  return trueOop();
}

}  // namespace

extern "C" {

int setupNewIO(void) {
  struct rlimit limit;
  bool known = getrlimit(RLIMIT_NOFILE, &limit) == 0;
  auto wide = [](rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : (uint64_t)v; };
  uint64_t soft = known ? wide(limit.rlim_cur) : 0;
  FdLimitPlan plan = planFdLimit(known, soft, known ? wide(limit.rlim_max) : 0);
  bool setFailed = false;
  if (plan.setSoft) {
    limit.rlim_cur = (rlim_t)plan.soft;
    setFailed = setrlimit(RLIMIT_NOFILE, &limit) != 0;
  }
  max_fds = fdLimitAfterSetting(plan, setFailed, soft);
  size_t bytes = ((size_t)max_fds + 7) / 8;
  free(fdWaitSets.readWaited);
  free(fdWaitSets.writeWaited);
  free(fdWaitSets.system);
  fdWaitSets.readWaited = (uint8_t *)calloc(bytes, 1);
  fdWaitSets.writeWaited = (uint8_t *)calloc(bytes, 1);
  fdWaitSets.system = (uint8_t *)calloc(bytes, 1);
  if (!fdWaitSets.readWaited || !fdWaitSets.writeWaited || !fdWaitSets.system)
    reportFatal("Can't malloc file descriptor bit vectors", esFatal | ecNoHeap, reportedPath, __LINE__);
  int open = 0, highest = -1;
  countOpenDescriptors(&open, &highest);
  fdWaitSets.highest = highest;
  max_ufds = max_fds - open - 2;
  used_ufds = 0;
  return max_ufds;
}

Oop initIOSemMachinery(void) {
  if (ioSemaphoreArrayX > 0) return 0;  // one per object memory: waits already recorded stay
  uint32_t slots = (uint32_t)max_fds <= flatIOSemaphoreFds
                       ? 2 * (uint32_t)max_fds
                       : ((2 * (uint32_t)max_fds + 2) >> ioSemaphoreChunkShift) + 1;
  ObjectHeader *array = allocVSObj(sysOop(arrayClassX), slots);
  if (!array) return PrimitiveErrorCodes(pfNoMemory);
  int slot = allocSysOopSlot();
  if (slot < 0) return PrimitiveErrorCodes(pfNoMemory);
  registerSysOop(oopOf(array), slot);
  ioSemaphoreArrayX = slot;
  return 0;
}

Oop setIOsem(int fd, int forWrite, Oop semaphore) {
  if (!ioSemaphoreArrayX) return PrimitiveErrorCodes(pfNoIOSemaphores);
  uint32_t index;
  Oop failure = 0;
  ObjectHeader *holder = ioSemaphoreHolder(2 * (uint32_t)fd + (uint32_t)forWrite, &index, true, &failure);
  if (!holder) return failure ? failure : PrimitiveErrorCodes(pfNoIOSemaphores);
  setBit(waitBits(forWrite), fd);
  raiseHighest(fd);
  storeSlot(holder, index, semaphore, reportedPath, __LINE__);
  return 0;
}

void clearIOsem(int fd, int forWrite) {
  if (!ioSemaphoreArrayX) return;
  takeIOSemaphore(fd, forWrite);
}

void signalIOsem(int fd, int forWrite) {
  Oop semaphore = takeIOSemaphore(fd, forWrite);
  if (semaphore != nilOop()) asynchSignal(semaphore);
}

int prepareUfd(int fd) {
  used_ufds++;
  int flags = fcntl(fd, F_GETFL);
  bool ok = fcntl(fd, F_SETFD, FD_CLOEXEC) != -1 && flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
  if (!ok) return 0;
  if (fcntl(fd, F_SETOWN, getpid()) != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK | O_ASYNC);
  return 1;
}

bool isEngineDescriptor(int fd) {
  return fd >= 0 && fd < max_fds && fdWaitSets.system && testBit(fdWaitSets.system, fd);
}

int closeUfd(int fd) {
  errno = 0;
  int result = close(fd);
  if (result != 0) return result;
  if (used_ufds > 0) used_ufds--;
  return 0;
}

void prepareSfd(int fd) {
  fcntl(fd, F_SETOWN, getpid());
  int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags | O_ASYNC);
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1)
    reportFatal(makeMsg("setting close-on-exec"), 0x18400, reportedPath, __LINE__);
  setBit(fdWaitSets.system, fd);
  raiseHighest(fd);
  used_ufds++;
}

void releaseSfd(int fd) {
  clearBit(fdWaitSets.system, fd);
  if (used_ufds > 0) used_ufds--;
}

int bytesReadable(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == -1 ? -1 : count;
}

int waitForIOWithTimeout(int fd, int which, int *readyOut, int timeoutMs) {
  struct pollfd p = {fd, (short)(((which & 1) ? pollForReading : 0) | ((which & 2) ? pollForWriting : 0)), 0};
  int n;
  do {
    needMessageToWakeup = 1;
    n = poll(&p, 1, timeoutMs);
    needMessageToWakeup = 0;
  } while (n < 0 && errno == EINTR);
  int error = errno;
  if (readyOut)
    *readyOut = ((p.revents & pollForReading) ? 1 : 0) | ((p.revents & pollForWriting) ? 2 : 0) |
                ((p.revents & polledError) ? 4 : 0);
  pdCheckTimer(1);
  return n < 0 ? -error : n;
}

int buildPollSet(void) {
  if (!ensurePollCapacity(fdWaitSets.highest + 1))
    reportFatal("Unable to allocate memory for fd poll", 0x12400, reportedPath, __LINE__);
  int count = 0, last = 0;
  for (int fd = 0; fd <= fdWaitSets.highest; fd++) {
    bool reading = testBit(fdWaitSets.readWaited, fd) || testBit(fdWaitSets.system, fd);
    bool writing = testBit(fdWaitSets.writeWaited, fd);
    if (!reading && !writing) continue;
    pollSet[count++] = {fd, (short)((reading ? pollForReading : 0) | (writing ? pollForWriting : 0)), 0};
    last = fd;
  }
  fdWaitSets.highest = last;
  return count;
}

void waitForIO(void) {
  if (anyAsyncRequests()) {
    handleAsyncRequests();
    return;
  }
  int count = fdWaitSets.readWaited ? buildPollSet() : 0;
  int result, error;
  do {
    sigset_t waitMask;
    pthread_sigmask(SIG_BLOCK, criticalSignalSet(), &waitMask);
    needMessageToWakeup = 1;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (anyAsyncRequests()) {
      result = error = 0;  // raised since the first look: no sleep
    } else {
      int timeout = pollTimeout();
      struct timespec limit = millisecondsAsTimespec(timeout);
      result = ppoll(pollSet, (nfds_t)count, timeout < 0 ? nullptr : &limit, &waitMask);
      error = errno;
    }
    pthread_sigmask(SIG_SETMASK, &waitMask, nullptr);
    if (traceIdlePoll()) tracePoll("waitForIO", result);
  } while (result < 0 && error == EAGAIN && !isRequested(reqThreadedCalls) && !isRequested(reqProcessSwitch));
  needMessageToWakeup = 0;
  if (result < 0 && error != EINTR) doReportError(makeMsgForErrno("waitForIO bad poll", error), 0x12200, reportedPath, __LINE__);
  if (traceIdlePoll()) {
    printf("waitForIO setRequest(IORequest)\n");
    fflush(stdout);
  }
  setRequest(reqInput);
  pdCheckTimer(0);
}

void (*const pdOwnIdleWait)(void) = waitForIO;

int pdAnyWakeSource(void) {
  if (isTimerActive()) return 1;
  if (fdWaitSets.readWaited)
    for (int fd = 0; fd <= fdWaitSets.highest; fd++)
      if (testBit(fdWaitSets.readWaited, fd) || testBit(fdWaitSets.writeWaited, fd) ||
          testBit(fdWaitSets.system, fd))
        return 1;
  if (anySignalSemaphoreRegistered()) return 1;
  if (NBAPIOthersMayWake()) return 1;  // a call in progress, a poll handler, a callback a thread may make
  if (childStatusSemaphoreX != -1 && sysOop(childStatusSemaphoreX) != nilOop()) {
    // A child that is still there will signal when it ends (WNOWAIT reaps nothing).
    siginfo_t info;
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0) return 1;
  }
  return 0;
}

void signal_userfds(void) {
  if (!fdWaitSets.readWaited) return;
  int count = buildPollSet();
  if (!count) return;
  for (;;) {
    needMessageToWakeup = 1;
    int n = poll(pollSet, (nfds_t)count, 0);
    int error = errno;
    if (n > 0 && traceIdlePoll()) tracePoll("signal_userfds", n);
    if (n >= 0) break;
    if (error != EINTR && error != EAGAIN) {
      needMessageToWakeup = 0;
      doReportError("bad poll", 0x12200, reportedPath, __LINE__);
      return;
    }
    if (isRequested(reqThreadedCalls) || isRequested(reqProcessSwitch)) {
      needMessageToWakeup = 0;
      setRequest(reqInput);  // the next service polls again
      return;
    }
  }
  needMessageToWakeup = 0;
  for (int i = count - 1; i >= 0; i--) {
    int fd = pollSet[i].fd;
    short events = pollSet[i].revents;
    if (events & polledReadable) {
      if (traceIdlePoll()) printf("signal_userfds signalIOsem(%d, READ)\n", fd);
      signalIOsem(fd, 0);
    }
    if (events & polledWritable) {
      if (traceIdlePoll()) printf("signal_userfds signalIOsem(%d, WRITE)\n", fd);
      signalIOsem(fd, 1);
    }
  }
  if (traceIdlePoll()) fflush(stdout);
}

void initAsyncIOPrims(void) {
  addCPrimitive(699, primInitIO, 1);
  addCPrimitive(668, primWaitForDescriptor, 2);
  addCPrimitive(685, primWaitForDescriptor, 2);
}

void forgetIOSemaphores(void) {
  ioSemaphoreArrayX = 0;
  ioa_classX = 0;
  if (!fdWaitSets.readWaited) return;
  size_t bytes = ((size_t)max_fds + 7) / 8;
  memset(fdWaitSets.readWaited, 0, bytes);
  memset(fdWaitSets.writeWaited, 0, bytes);
}

}  // extern "C"

// Child processes of the Linux build: starting a program with chosen
// standard descriptors, sending signals, collecting ended children.
//
// Everything a child needs (the found program, the argument and environment
// vectors, the descriptors) is prepared before the fork: between fork and
// exec the child only makes system calls and formats into static or stack
// buffers, since the engine may have other threads whose locks the child
// inherits held. The child never returns into the engine: a failed exec ends
// it at once (_exit, so that no buffer or exit handler of the engine runs
// twice) with the negated error number as its status.
//
// The child starts a new session, so that it and its own children form a
// process group apart from the engine's; a terminal among its standard
// descriptors becomes the session's controlling terminal (reopenPty).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "ext/exPrimUtil.h"
#include "mman/mmAccess.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "plat/platform.h"
#include "plat/unxFileIO.h"
#include "plat/unxIdle.h"
#include "plat/unxIpc.h"
#include "plat/unxOsPrim.h"
#include "plat/unxSig.h"
#include "tran/primTable.h"

extern char **environ;

namespace {

constexpr int argProgram = 1, argArguments = 2, argEnvironment = 3, argDescriptors = 4;

// The message of a failed reopenPty, printed by the child.
char reopenMessage[512];

// Writes text on a descriptor without stdio (in the child).
void writeText(int fd, const char *text) {
  size_t n = strlen(text);
  while (n > 0) {
    ssize_t put = write(fd, text, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text += put;
    n -= (size_t)put;
  }
}

// "message: error text\n" on a descriptor (in the child).
void writeWithError(int fd, const char *message, int error) {
  char line[512];
  snprintf(line, sizeof line, "%s: %s\n", message, strerror(error));
  writeText(fd, line);
}

// Makes a terminal among the new standard descriptors the controlling
// terminal of the child's session: the input when it is a terminal, else the
// output. Reopening the device by name after setsid makes it the session's
// terminal; its settings are kept. Answers 0 with reopenMessage set when a
// step fails.
int reopenPty(int descriptors[3]) {
  reopenMessage[0] = 0;
  int old = isatty(descriptors[0]) ? descriptors[0] : isatty(descriptors[1]) ? descriptors[1] : -1;
  if (old < 0) return 1;
  struct termios settings;
  if (tcgetattr(old, &settings) != 0) {
    snprintf(reopenMessage, sizeof reopenMessage, "reopenPty: tcgetattr");
    return 0;
  }
  char name[256] = {};
  if (ttyname_r(old, name, sizeof name) != 0) {
    snprintf(reopenMessage, sizeof reopenMessage, "reopenPty: ttyname returned null");
    return 0;
  }
  if (close(old) != 0) {
    snprintf(reopenMessage, sizeof reopenMessage, "reopenPty: close errno = %d", errno);
    return 0;
  }
  int fresh;
  while ((fresh = open(name, O_RDWR)) < 0 && errno == EINTR) {
  }
  if (fresh < 0) {
    snprintf(reopenMessage, sizeof reopenMessage, "reopenPty: open '%s' errno = %d\n", name, errno);
    return 0;
  }
  if (tcsetattr(fresh, TCSADRAIN, &settings) != 0) {
    snprintf(reopenMessage, sizeof reopenMessage, "reopenPty: tcsetattr");
    return 0;
  }
  fcntl(fresh, F_SETFD, FD_CLOEXEC);
  for (int i = 0; i < 3; i++)
    if (descriptors[i] == old) descriptors[i] = fresh;
  return 1;
}

// What the child opens for a standard descriptor the image left nil. Error
// output goes to the console, or nowhere when the console cannot be opened;
// no device becomes the child's terminal by this open.
int openDefaultDescriptor(int which) {
  int fd = -1;
  if (which == 0) fd = open("/dev/null", O_RDONLY);
  if (which == 1) fd = open("/dev/null", O_WRONLY);
  if (which == 2 && (fd = open("/dev/console", O_WRONLY | O_NOCTTY)) < 0) fd = open("/dev/null", O_WRONLY);
  return fd;
}

// The child between fork and exec. Never returns.
[[noreturn]] void runChild(const char *path, char *const argv[], char *const envp[], const int given[3]) {
  setsid();
  int descriptors[3];
  for (int i = 0; i < 3; i++) descriptors[i] = given[i] >= 0 ? given[i] : openDefaultDescriptor(i);
  if (!reopenPty(descriptors)) writeWithError(2, reopenMessage, errno);
  // The engine may run with a standard descriptor closed: a device opened
  // above (or the reopened terminal) then lands on 0, 1 or 2, where an
  // earlier dup2 below would replace it. Any such descriptor out of its own
  // place moves above them first.
  for (int i = 0; i < 3; i++)
    if (descriptors[i] >= 0 && descriptors[i] < 3 && descriptors[i] != i) {
      int moved = fcntl(descriptors[i], F_DUPFD_CLOEXEC, 3);
      if (moved >= 0) descriptors[i] = moved;
    }
  // A given descriptor shares its open file, and so its mode, with the
  // engine's copy. Blocking mode is set after the terminal was reopened, so
  // that a terminal the engine also holds stays non-blocking there.
  for (int i = 0; i < 3; i++) {
    int flags = fcntl(descriptors[i], F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK)) fcntl(descriptors[i], F_SETFL, flags & ~O_NONBLOCK);
  }
  for (int i = 0; i < 3; i++) {
    if (descriptors[i] != i) dup2(descriptors[i], i);
    fcntl(i, F_SETFD, 0);
  }
  setupChildSignals();
  execve(path, argv, envp);
  int error = errno;
  writeWithError(2, "qvt -- couldn't execve in vfork", error);
  _exit(-error);
}

// A String argument as a C++ string; false when it is no string or holds a
// character that does not convert (or a zero byte).
bool stringOf(Oop string, std::string &out) {
  if (!isByteObject(string)) return false;
  uint32_t size = byteSize(hdr(string));
  std::vector<char> buffer(size + 1);
  if (!osStringOf(string, buffer.data(), size)) return false;
  out.assign(buffer.data());
  return true;
}

// The Strings of an Array argument (nil: none, given = false).
enum class Strings { none, given, bad };

Strings stringsOf(Oop list) {
  if (list == nilOop()) return Strings::none;
  uint32_t n;
  // An empty Array (#() has no body) gives no strings, and is no failure.
  return osIsArrayLike(list, &n) ? Strings::given : Strings::bad;
}

bool copyStrings(Oop list, std::vector<std::string> &out) {
  uint32_t n;
  if (!osIsArrayLike(list, &n)) return false;
  Oop *slots = n ? osArraySlots(list, &n) : nullptr;
  out.resize(n);
  for (uint32_t i = 0; i < n; i++)
    if (!stringOf(slots[i], out[i])) return false;
  return true;
}

// The standard descriptors of 684: nil, or an Array of exactly three slots,
// each nil (-1) or an I/O accessor holding a descriptor below max_fds.
bool descriptorsOf(Oop list, int out[3]) {
  out[0] = out[1] = out[2] = -1;
  if (list == nilOop()) return true;
  uint32_t n;
  Oop *slots = osArraySlots(list, &n);
  if (!slots || n != 3) return false;
  for (int i = 0; i < 3; i++) {
    Oop accessor = slots[i];
    if (accessor == nilOop()) continue;
    if (ioa_classX <= 0 || !isHeapOop(accessor) || !isKindOf(accessor, sysOop(ioa_classX))) return false;
    if (!osValidDescriptorOf(accessor, &out[i])) return false;
  }
  return true;
}

std::vector<char *> vectorOf(std::vector<std::string> &strings) {
  std::vector<char *> v;
  v.reserve(strings.size() + 1);
  for (std::string &s : strings) v.push_back(s.data());
  v.push_back(nullptr);
  return v;
}

// Primitive 684.
Oop primStartProcess(Oop, Oop program, Oop arguments, Oop environment, Oop descriptorList) {
  char name[maxPathBytes + 1];
  if (!osStringOf(program, name, maxPathBytes)) return osFailWithDetail(pfBadArgument, argProgram);
  const char *found = findInPath(name);
  if (!found) return osFailWithDetail(pfBadArgument, argProgram);
  std::vector<std::string> argStrings, envStrings;
  Strings args = stringsOf(arguments);
  if (args == Strings::bad) return osFailWithDetail(pfBadArgument, argArguments);
  Strings env = stringsOf(environment);
  if (env == Strings::bad) return osFailWithDetail(pfBadArgument, argEnvironment);
  int given[3];
  if (!descriptorsOf(descriptorList, given)) return osFailWithDetail(pfBadArgument, argDescriptors);

  std::string path;
  std::vector<char *> argv, envp;
  try {
    path = found;
    argStrings.emplace_back(name);
    if (args == Strings::given) {
      std::vector<std::string> rest;
      if (!copyStrings(arguments, rest)) return osFailWithDetail(pfBadArgument, argArguments);
      argStrings.insert(argStrings.end(), rest.begin(), rest.end());
    }
    if (env == Strings::given && !copyStrings(environment, envStrings))
      return osFailWithDetail(pfBadArgument, argEnvironment);
    argv = vectorOf(argStrings);
    if (env == Strings::given) envp = vectorOf(envStrings);
  } catch (const std::bad_alloc &) {
    return fail(pfGeneric);
  }
  // The child's output must not replace its input, nor its error output
  // either of them.
  if (given[1] == 0 || given[2] == 0 || given[2] == 1) return osFailWithError(EBADF);
  // A descriptor that is not open (a stale number) would fail to be put in
  // place, and the child would read and write the engine's own standard
  // descriptors instead.
  for (int fd : given)
    if (fd >= 0 && fcntl(fd, F_GETFD) == -1) return osFailWithError(EBADF);

  fflush(stderr);
  pdBeginCritical();
  pid_t child = fork();
  if (child == 0) runChild(path.c_str(), argv.data(), env == Strings::given ? envp.data() : environ, given);
  int error = errno;
  pdEndCritical();
  if (child < 0) return osFailWithError(error);
  return osAnswerCommitting(smallIntegerOop(child));
}

// Primitive 683. A process id of 0 or -1 would signal the engine's own
// process group or every process the user may signal: neither names a
// child, and both are refused like a missing id.
Oop primSignalProcess(Oop receiver, Oop signal) {
  Oop id = osSlotOf(receiver, 1);
  if (!id || !isSmallInteger(id) || !isSmallInteger(signal)) return fail(pfGeneric);
  pid_t pid = smallIntegerValue(id);
  if (pid == 0 || pid == -1) return fail(pfGeneric);
  pdBeginCritical();
  int r = kill(pid, smallIntegerValue(signal));
  int error = errno;
  pdEndCritical();
  if (r != 0) return osFailWithError(error);
  return receiver;
}

// Primitive 682.
Oop primCollectChild(Oop) {
  Oop answer = osNewArray(3);
  if (!answer) return fail(pfNoMemory);
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (pid <= 0) return fail(pfGeneric);
  ObjectHeader *a = hdr(answer);
  slotsOf(a)[0] = smallIntegerOop(pid);
  slotsOf(a)[1] = smallIntegerOop(WIFEXITED(status) ? WEXITSTATUS(status) : 0);
  slotsOf(a)[2] = smallIntegerOop(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return osAnswerCommitting(answer);
}

}  // namespace

extern "C" void initProcPrims(void) {
  addCPrimitive(684, primStartProcess, 4);
  addCPrimitive(683, primSignalProcess, 1);
  addCPrimitive(682, primCollectChild, 0);
}

// Pipes, connected socket pairs and pseudo-terminal pairs of the Linux
// build: each answers an Array of two new descriptors.
//
// Each checks the budget for two descriptors and allocates its answer
// before it makes anything, so that no failure after the system call leaves
// a descriptor open.
//
// Pseudo-terminals come from the system's multiplexor (/dev/ptmx): the old
// numbered controller devices (/dev/ptyp0 and on) are absent from current
// kernels, and any program may open one of them before the engine does.
// Terminal devices are opened without becoming the engine's controlling
// terminal.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "plat/platform.h"
#include "plat/unxIdle.h"
#include "plat/unxIpc.h"
#include "plat/unxOsPrim.h"
#include "tran/primTable.h"

namespace {

// The answer Array of a pair, after the budget check; false with the
// failure to answer when there is none.
bool pairAnswer(Oop *answer, Oop *failure) {
  if (used_ufds + 2 > max_ufds) {
    *failure = osFailWithError(EMFILE);
    return false;
  }
  if (!(*answer = osNewArray(2))) {
    *failure = fail(pfNoMemory);
    return false;
  }
  return true;
}

Oop answerPair(Oop answer, int first, int second) {
  slotsOf(hdr(answer))[0] = smallIntegerOop(first);
  slotsOf(hdr(answer))[1] = smallIntegerOop(second);
  return answer;
}

// Primitive 656.
Oop primPipe(Oop) {
  Oop answer, failure;
  if (!pairAnswer(&answer, &failure)) return failure;
  int fds[2];
  if (pipe(fds) != 0) return osFailWithError(errno);
  if (!prepareUfd(fds[0])) {
    int error = errno;
    closeUfd(fds[0]);
    close(fds[1]);
    return osFailWithError(error);
  }
  if (!prepareUfd(fds[1])) {
    int error = errno;
    closeUfd(fds[1]);
    closeUfd(fds[0]);
    return osFailWithError(error);
  }
  return answerPair(answer, fds[0], fds[1]);
}

// Primitives 652 and 654.
Oop primSocketPairOverLoopback(Oop) {
  Oop answer, failure;
  if (!pairAnswer(&answer, &failure)) return failure;
  int fds[2];
  if (phonypair(AF_INET, SOCK_STREAM, 0, fds) != 0) return osFailWithError(errno);
  return osAnswerCommitting(answerPair(answer, fds[0], fds[1]));
}

// Opens a new controller and its terminal; answers 0 or the error number.
int openPtyPair(int *controller, int *terminal) {
  int c = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (c < 0) return errno;
  const char *name = nullptr;
  if (grantpt(c) != 0 || unlockpt(c) != 0 || !(name = ptsname(c))) {
    int error = errno;
    close(c);
    return error;
  }
  int t;
  while ((t = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (t < 0) {
    int error = errno;
    close(c);
    return error;
  }
  *controller = c;
  *terminal = t;
  return 0;
}

// Primitive 653: the terminal is close-on-exec and counted in the budget;
// the controller is readied like every image descriptor.
Oop primPtyPair(Oop) {
  Oop answer, failure;
  if (!pairAnswer(&answer, &failure)) return failure;
  int controller = -1, terminal = -1;
  if (int error = openPtyPair(&controller, &terminal)) return osFailWithError(error);
  used_ufds++;
  if (!prepareUfd(controller)) {
    int error = errno;
    closeUfd(controller);
    closeUfd(terminal);
    return osFailWithError(error);
  }
  return osAnswerCommitting(answerPair(answer, controller, terminal));
}

}  // namespace

extern "C" void initIpcPrims(void) {
  addCPrimitive(656, primPipe, 0);
  addCPrimitive(652, primSocketPairOverLoopback, 0);
  addCPrimitive(654, primSocketPairOverLoopback, 0);
  addCPrimitive(653, primPtyPair, 0);
}

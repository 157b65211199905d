// Stand-ins for the descriptor budget of the asynchronous I/O machinery,
// until that machinery (the Semaphores waiting on descriptors, SIGIO-driven
// descriptors, the poll of the idle wait) joins this tree: it replaces this
// file whole.
//
// Until then nothing waits on a descriptor, so clearing a wait does nothing,
// and no descriptor is put into signal-driven mode: without the engine's
// SIGIO handler the signal would end the process.
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "plat/unxIdle.h"

static constexpr int defaultMaxFds = 16384;

int max_fds = 0;
int max_ufds = 0;
int used_ufds = 0;

extern "C" {

int setupNewIO(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    max_fds = defaultMaxFds;
  } else {
    bool unlimited = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > (rlim_t)defaultMaxFds * 64;
    max_fds = unlimited ? defaultMaxFds : (int)limit.rlim_max;
    if (limit.rlim_cur < (rlim_t)max_fds) {
      limit.rlim_cur = (rlim_t)max_fds;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  int open = 0;
  for (int fd = 0; fd < max_fds; fd++)
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) open++;
  max_ufds = max_fds - open - 2;
  used_ufds = 0;
  return max_ufds;
}

void clearIOsem(int fd, int forWrite) {}

int prepareUfd(int fd) {
  used_ufds++;
  int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFD, FD_CLOEXEC) != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

int closeUfd(int fd) {
  errno = 0;
  int result = close(fd);
  if (result != 0) return result;
  if (used_ufds > 0) used_ufds--;
  return 0;
}

int bytesReadable(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == -1 ? -1 : count;
}

}  // extern "C"

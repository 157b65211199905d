/* Preloaded into the engine by an end-to-end test: the first write of at
   least a mebibyte writes half its bytes, creates the file named by
   QUELMAR_STALL_MARKER and then waits for ever, so that the test can kill
   the engine in the middle of writing a large file without guessing at
   timing. Without the variable every write goes straight through. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

ssize_t write(int fd, const void *data, size_t count) {
  static ssize_t (*next)(int, const void *, size_t);
  if (!next) next = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  const char *marker = getenv("QUELMAR_STALL_MARKER");
  if (marker && count >= (1u << 20)) {
    next(fd, data, count / 2);
    close(open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    for (;;) pause();
  }
  return next(fd, data, count);
}

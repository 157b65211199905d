// Report-file names and the image file of the Linux build.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ext/exError.h"
#include "plat/platform.h"

char loggingPath[loggingPathSize];

extern "C" {

const char *adjustOEReportFileName(const char *name) {
  const char *directory = getenv("KV_LOG_DIR");
  if (!directory) return name;
  if (strlen(directory) + strlen(name) + 2 > 4095)
    doReportError("The shell variable KV_LOG_DIR is too long to be safe", esFatal | esCauseUser, nullptr, 0);
  snprintf(loggingPath, sizeof loggingPath, "%s/%s", directory, name);
  return loggingPath;
}

int pdOpenImage(const char *path, int flags, int *errorOut) {
  bool snapshot = flags == pdOpenSnapshot;
  int openFlags = snapshot ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
  pdBeginCritical();
  struct stat old;
  bool existed = stat(path, &old) == 0;
  if (existed && snapshot) unlink(path);
  int fd = open(path, openFlags | O_CLOEXEC, 0666);
  if (fd < 0) {
    *errorOut = errno;
  } else if (existed && snapshot) {
    fchmod(fd, old.st_mode & 0xFFF);
  }
  pdEndCritical();
  return fd;
}

int pdRead(int descriptor, void *buffer, uint32_t count, int *errorOut) {
  ssize_t n = read(descriptor, buffer, count);
  *errorOut = n < 0 ? errno : 0;
  return (int)n;
}

int pdWrite(int descriptor, const void *data, uint32_t count, int *errorOut) {
  *errorOut = 0;
  ssize_t n = write(descriptor, data, count);
  if (n < 0) {
    *errorOut = errno;
    return -1;
  }
  if ((uint32_t)n < count) {
    ssize_t rest = write(descriptor, (const char *)data + n, count - n);
    if (rest < 0) {
      *errorOut = errno;
      return -1;
    }
    n += rest;
  }
  return (int)n;
}

int pdCloseImage(int descriptor) { return close(descriptor) == 0 ? 0 : errno; }

int pdBlessSnapshot(const char *, uint32_t) { return 1; }

}  // extern "C"

extern "C" {

int pdImageFileSize(int descriptor, uint64_t *size) {
  struct stat st;
  if (fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  *size = (uint64_t)st.st_size;
  return 1;
}

int pdOpenSnapshotFile(const char *path, char *tempPath, uint32_t tempPathSize, int *errorOut) {
  if ((size_t)snprintf(tempPath, tempPathSize, "%s.XXXXXX", path) >= tempPathSize) {
    *errorOut = ENAMETOOLONG;
    return -1;
  }
  pdBeginCritical();
  int fd = mkostemp(tempPath, O_CLOEXEC);
  if (fd < 0) *errorOut = errno;
  pdEndCritical();
  return fd;
}

// The directory's entry must reach the disk too, or a crash may leave the
// old name pointing at nothing.
static void syncDirectoryOf(const char *path) {
  char directory[4096];
  snprintf(directory, sizeof directory, "%s", path);
  char *slash = strrchr(directory, '/');
  if (slash == directory) slash[1] = 0;
  else if (slash) *slash = 0;
  else snprintf(directory, sizeof directory, ".");
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

int pdCommitSnapshot(int descriptor, const char *tempPath, const char *path, int *errorOut) {
  struct stat old;
  mode_t mode;
  if (stat(path, &old) == 0) {
    mode = old.st_mode & 0xFFF;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  int error = 0;
  if (fchmod(descriptor, mode) != 0 || fsync(descriptor) != 0) error = errno;
  if (close(descriptor) != 0 && !error) error = errno;
  if (!error && rename(tempPath, path) != 0) error = errno;
  if (error) {
    unlink(tempPath);
    *errorOut = error;
    return -1;
  }
  syncDirectoryOf(path);
  return 0;
}

void pdAbandonSnapshot(int descriptor, const char *tempPath) {
  close(descriptor);
  unlink(tempPath);
}

}  // extern "C"

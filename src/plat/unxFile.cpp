// Report-file names and the image file of the Linux build.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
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

bool pdOpenErrorIsDirectory(int error) { return error == EISDIR; }

int pdOpenImage(const char *path, int flags, int *errorOut) {
  bool snapshot = flags == pdOpenSnapshot;
  int openFlags = snapshot ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
  pdBeginCritical();
  struct stat old;
  bool existed = stat(path, &old) == 0;
  if (existed && snapshot) unlink(path);
  // Reading opens without blocking, so that a FIFO with no writer reads as
  // an empty file instead of waiting for ever; reads block again after.
  int fd = open(path, openFlags | O_CLOEXEC | (snapshot ? 0 : O_NONBLOCK), 0666);
  struct stat st;
  if (fd < 0) {
    *errorOut = errno;
  } else if (!snapshot && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    fd = -1;
    *errorOut = EISDIR;
  } else if (!snapshot) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  } else if (existed) {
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

}  // extern "C"

// A snapshot being written is named "<image>.writing-XXXXXX" and holds an
// exclusive lock on it until it is renamed over the image. A file of that
// form whose lock can be had was left by a writer that died (killed
// mid-write); the next snapshot of the same image removes it.
static const char writingTag[] = ".writing-";

static void removeStaleSnapshots(const char *path) {
  const char *slash = strrchr(path, '/');
  std::string directory = slash ? std::string(path, slash == path ? 1 : slash - path) : std::string(".");
  std::string prefix = std::string(slash ? slash + 1 : path) + writingTag;
  DIR *dir = opendir(directory.c_str());
  if (!dir) return;
  while (struct dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0 || strlen(name) != prefix.size() + 6) continue;
    std::string full = directory + "/" + name;
    int fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(full.c_str());
    close(fd);
  }
  closedir(dir);
}

extern "C" {

int pdOpenSnapshotFile(const char *path, char *tempPath, uint32_t tempPathSize, int *errorOut) {
  if ((size_t)snprintf(tempPath, tempPathSize, "%s%sXXXXXX", path, writingTag) >= tempPathSize) {
    *errorOut = ENAMETOOLONG;
    return -1;
  }
  pdBeginCritical();
  removeStaleSnapshots(path);
  int fd = mkostemp(tempPath, O_CLOEXEC);
  if (fd < 0) *errorOut = errno;
  else flock(fd, LOCK_EX);  // a fresh file: no one else holds it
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
  // Renamed before it is closed: the lock that marks it as being written
  // lasts until it has its final name.
  if (fchmod(descriptor, mode) != 0 || fsync(descriptor) != 0) error = errno;
  if (!error && rename(tempPath, path) != 0) error = errno;
  if (error) unlink(tempPath);
  if (close(descriptor) != 0 && !error) error = errno;
  if (error) {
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

// The directory primitives of the Linux build: the kind of a path, making a
// directory, the current directory and the listing of a directory.
//
// A listing reads every name into C memory first and makes the objects after
// the last entry: no object is made while the directory is open, and nothing
// made can move before it is stored (allocation never collects; a scavenge
// it asks for runs after the primitive).
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ext/exPrimUtil.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "plat/platform.h"
#include "plat/unxFileIO.h"
#include "plat/unxOsPrim.h"
#include "tran/primTable.h"

static const char reportedPath[] = "src/plat/unxDir";

namespace {

constexpr uint32_t maxCwdBytes = 4096;

Oop primIsDirectory(Oop receiver) {
  char path[maxPathBytes + 1];
  if (!osPathOf(receiver, path, maxPathBytes)) return fail(pfBadReceiver);
  struct stat st;
  int r;
  while ((r = stat(path, &st)) != 0 && errno == EINTR) {
  }
  if (r != 0) return osFailWithError(errno);
  if (S_ISDIR(st.st_mode)) return trueOop();
  if (S_ISREG(st.st_mode)) return falseOop();
  return fail(pfWrongClass);
}

Oop primMakeDirectory(Oop receiver) {
  char path[maxPathBytes + 1];
  if (!osPathOf(receiver, path, maxPathBytes)) return fail(pfBadReceiver);
  if (mkdir(path, 0777) != 0) return osFailWithError(errno);
  return osAnswerCommitting(receiver);
}

Oop primCurrentDirectory(Oop receiver) {
  char path[maxCwdBytes];
  char *got;
  while (!(got = getcwd(path, sizeof path)) && errno == EINTR) {
  }
  if (!got) return osFailWithError(errno);
  Oop answer = STStringWithSize(path, (uint32_t)strlen(path));
  return answer ? answer : fail(pfNoMemory);
}

// The error of a directory that would not open though the system named none.
int openFailureOf(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (access(path, R_OK | X_OK) != 0) return errno;
  return ENOMEM;
}

constexpr int namesOutOfMemory = -1;

// The names of a directory's entries but "." and ".."; 0, the error, or
// namesOutOfMemory.
int readNames(const char *path, std::vector<std::string> &names) {
  pdBeginCritical();
  errno = 0;
  DIR *dir = opendir(path);
  int error = errno;
  pdEndCritical();
  if (!dir) return error ? error : openFailureOf(path);
  error = 0;
  for (;;) {
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (!entry) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    try {
      names.emplace_back(name);
    } catch (const std::bad_alloc &) {
      error = namesOutOfMemory;
      break;
    }
  }
  while (closedir(dir) != 0 && errno == EINTR) {
  }
  return error;
}

Oop primDirectoryContents(Oop receiver) {
  char path[maxPathBytes + 1];
  if (!osPathOf(receiver, path, maxPathBytes)) return fail(pfBadReceiver);
  std::vector<std::string> names;
  if (int error = readNames(path, names)) {
    if (error == namesOutOfMemory) return fail(pfNoMemory);
    return osFailWithError(error);
  }
  ObjectHeader *array = allocVSObj(sysOop(arrayClassX), (uint32_t)names.size());
  if (!array) return fail(pfNoMemory);
  for (uint32_t i = 0; i < names.size(); i++) {
    Oop name = STStringWithSize(names[i].data(), (uint32_t)names[i].size());
    if (!name) return fail(pfNoMemory);
    storeSlot(array, i, name, reportedPath, __LINE__);
  }
  return osAnswerCommitting(oopOf(array));
}

}  // namespace

extern "C" void initDirPrims(void) {
  addCPrimitive(1602, primIsDirectory, 0);
  addCPrimitive(1604, primMakeDirectory, 0);
  addCPrimitive(1605, primCurrentDirectory, 0);
  addCPrimitive(1690, primDirectoryContents, 0);
}

// The file primitives of the Linux build: reading, writing and positioning
// open descriptors, and opening, inspecting, renaming and removing paths.
//
// Descriptor receivers hold the descriptor in their second slot, path
// receivers the path in their first (unxOsPrim.h). Every descriptor the image
// opens is non-blocking and close-on-exec, and is counted in the budget
// (used_ufds against max_ufds) from its opening to its closing. The calls that
// may block or change the file system run inside a critical section, so that
// no signal handler runs between the call and the reading of errno.
//
// A byte object is read into only while it is mutable: an immutable object
// (a literal, a number) is refused with entry 23 rather than changed.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ext/exConvert.h"
#include "ext/exPrimUtil.h"
#include "mman/mmRegistry.h"
#include "plat/platform.h"
#include "plat/unxFileIO.h"
#include "plat/unxIdle.h"
#include "plat/unxOsPrim.h"
#include "tran/primTable.h"

namespace {

// Open modes: access by index, creation by index.
constexpr int accessFlags[] = {O_RDONLY, O_WRONLY, O_RDWR, O_WRONLY | O_APPEND, O_RDWR | O_APPEND};
constexpr int creationFlags[] = {0, O_CREAT, O_TRUNC, O_CREAT | O_TRUNC, O_CREAT | O_EXCL};
constexpr int openModeCount = 5;

// A stat that is repeated while interrupted.
int statRetrying(const char *path, struct stat *st) {
  int r;
  while ((r = stat(path, st)) != 0 && errno == EINTR) {
  }
  return r;
}
int fstatRetrying(int fd, struct stat *st) {
  int r;
  while ((r = fstat(fd, st)) != 0 && errno == EINTR) {
  }
  return r;
}

Oop signed64(int64_t value) { return cSignedToOop((uint32_t)value, (uint32_t)((uint64_t)value >> 32)); }

// A 64-bit answer, or entry 1 when its large integer cannot be allocated.
Oop answer64(int64_t value) {
  Oop o = signed64(value);
  return o ? o : fail(pfNoMemory);
}

// The byte range of a read or write: a non-pointer object, start and count
// SmallIntegers of at least 1, the range inside the object.
bool byteRangeOf(Oop object, Oop start, Oop count, uint8_t **bytes, uint32_t *n) {
  if (!isHeapOop(object) || hasPointers(hdr(object))) return false;
  if (!isSmallInteger(start) || !isSmallInteger(count)) return false;
  int32_t s = smallIntegerValue(start), c = smallIntegerValue(count);
  if (s < 1 || c < 1 || (int64_t)s + c - 1 > (int64_t)byteSize(hdr(object))) return false;
  *bytes = bytesOf(hdr(object)) + (s - 1);
  *n = (uint32_t)c;
  return true;
}

// ---- Descriptor primitives.

Oop primClose(Oop receiver) {
  int fd;
  if (!osValidDescriptorOf(receiver, &fd)) return fail(pfBadReceiver);
  clearIOsem(fd, 0);
  clearIOsem(fd, 1);
  if (closeUfd(fd) != 0) return osFailWithError(errno);
  return receiver;
}

Oop primRead(Oop receiver, Oop buffer, Oop start, Oop count) {
  int fd;
  if (!osValidDescriptorOf(receiver, &fd)) return fail(pfBadReceiver);
  uint8_t *bytes;
  uint32_t n;
  if (!byteRangeOf(buffer, start, count, &bytes, &n)) return fail(pfBadArgument);
  if (isImmutableObj(hdr(buffer))) return fail(pfImmutable);
  pdBeginCritical();
  ssize_t got = read(fd, bytes, n);
  int error = errno;
  pdEndCritical();
  if (got < 0) return osFailWithError(error);
  return osAnswerCommitting(smallIntegerOop((int32_t)got));
}

Oop primWrite(Oop receiver, Oop buffer, Oop start, Oop count) {
  int fd;
  if (!osValidDescriptorOf(receiver, &fd)) return fail(pfBadReceiver);
  uint8_t *bytes;
  uint32_t n;
  if (!byteRangeOf(buffer, start, count, &bytes, &n)) return fail(pfBadArgument);
  pdBeginCritical();
  ssize_t put = write(fd, bytes, n);
  int error = errno;
  pdEndCritical();
  if (put < 0) return osFailWithError(error);
  return osAnswerCommitting(smallIntegerOop((int32_t)put));
}

Oop primSeek(Oop receiver, Oop position) {
  int fd;
  if (!osValidDescriptorOf(receiver, &fd)) return fail(pfBadReceiver);
  off_t at;
  if (position == nilOop()) {
    at = lseek(fd, 0, SEEK_END);
  } else {
    int64_t p;
    if (!oopToSq64(position, &p)) return fail(pfBadArgument);
    at = lseek(fd, (off_t)p, SEEK_SET);
  }
  if (at < 0) return osFailWithError(errno);
  return answer64(at);
}

Oop primTruncate(Oop receiver, Oop length) {
  int fd;
  if (!osImageDescriptorOf(receiver, &fd)) return fail(pfBadReceiver);
  int64_t n;
  if (!oopToSq64(length, &n)) return fail(pfBadArgument);
  if (ftruncate(fd, (off_t)n) != 0) return osFailWithError(errno);
  return receiver;
}

Oop primFlush(Oop receiver) {
  int fd;
  if (!osImageDescriptorOf(receiver, &fd)) return fail(pfBadReceiver);
  if (fsync(fd) != 0) return osFailWithError(errno);
  return osAnswerCommitting(receiver);
}

Oop primOpenFileSize(Oop receiver) {
  int fd;
  if (!osImageDescriptorOf(receiver, &fd)) return fail(pfBadReceiver);
  struct stat st;
  if (fstatRetrying(fd, &st) != 0) return osFailWithError(errno);
  return answer64(st.st_size);
}

Oop primBlockSize(Oop receiver) {
  int fd;
  if (!osImageDescriptorOf(receiver, &fd)) return fail(pfBadArgument);
  struct stat st;
  if (fstatRetrying(fd, &st) != 0) return osFailWithError(errno);
  return smallIntegerOop((int32_t)st.st_blksize);
}

Oop primDescriptor(Oop receiver) {
  int fd;
  if (!osValidDescriptorOf(receiver, &fd)) return fail(pfBadReceiver);
  return smallIntegerOop(fd);
}

// Locks from the current position without waiting; the system answers EBADF
// for a lock on a descriptor not open for writing, which the image sees as
// the access being refused.
Oop primLock(Oop receiver, Oop lock, Oop length) {
  int fd;
  if (!osValidDescriptorOf(receiver, &fd)) return fail(pfBadReceiver);
  if (lock != trueOop() && lock != falseOop()) return fail(pfBadArgument);
  int64_t n;
  if (!oopToSq64(length, &n)) return fail(pfBadArgument);
  pdBeginCritical();
  int r = lockf(fd, lock == trueOop() ? F_TLOCK : F_ULOCK, (off_t)n);
  int error = errno;
  pdEndCritical();
  if (r != 0) return osFailWithError(error == EBADF ? EACCES : error);
  return receiver;
}

// For a regular file the count is its size less the position, in 64 bits:
// the system's count request answers an int, which a file past 2 GB
// overflows, and a count past the SmallIntegers is a LargeInteger.
Oop primBytesReadable(Oop receiver) {
  int fd;
  if (!osImageDescriptorOf(receiver, &fd)) return fail(pfBadArgument);
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0) return answer64(st.st_size > at ? st.st_size - at : 0);
  }
  return answer64(bytesReadable(fd));
}

// ---- Path primitives.

Oop primOpen(Oop receiver, Oop access, Oop creation) {
  char path[maxOpenPathBytes + 1];
  if (!osPathOf(receiver, path, maxOpenPathBytes)) return fail(pfBadReceiver);
  if (!isSmallInteger(access) || !isSmallInteger(creation)) return fail(pfBadArgument);
  int a = smallIntegerValue(access), c = smallIntegerValue(creation);
  if (a < 0 || a >= openModeCount || c < 0 || c >= openModeCount) return fail(pfBadArgument);
  if (used_ufds + 1 > max_ufds) return osFailWithError(EMFILE);
  pdBeginCritical();
  int fd = open(path, accessFlags[a] | creationFlags[c] | O_NONBLOCK | O_CLOEXEC, 0666);
  int error = errno;
  pdEndCritical();
  if (fd < 0) return osFailWithError(error);
  if (!prepareUfd(fd)) {
    error = errno;
    closeUfd(fd);
    return osFailWithError(error);
  }
  return osAnswerCommitting(smallIntegerOop(fd));
}

Oop primExists(Oop receiver) {
  char path[maxPathBytes + 1];
  if (!osPathOf(receiver, path, maxPathBytes)) return fail(pfBadReceiver);
  struct stat st;
  if (statRetrying(path, &st) == 0) return trueOop();
  if (errno == ENOENT || errno == ENOTDIR) return falseOop();
  return osFailWithError(errno);
}

// The status of the receiver's path, or a failure already answered.
bool statOfPath(Oop receiver, struct stat *st, Oop *failure) {
  char path[maxPathBytes + 1];
  if (!osPathOf(receiver, path, maxPathBytes)) {
    *failure = fail(pfBadReceiver);
    return false;
  }
  if (statRetrying(path, st) != 0) {
    *failure = osFailWithError(errno);
    return false;
  }
  return true;
}

Oop primFileSize(Oop receiver) {
  struct stat st;
  Oop failure;
  if (!statOfPath(receiver, &st, &failure)) return failure;
  return answer64(st.st_size);
}

Oop primMode(Oop receiver) {
  struct stat st;
  Oop failure;
  if (!statOfPath(receiver, &st, &failure)) return failure;
  return smallIntegerOop((int32_t)(st.st_mode & 0xFFF));
}

void putLittleEndian(uint8_t *at, uint32_t value) {
  for (int i = 0; i < 4; i++) at[i] = (uint8_t)(value >> (8 * i));
}

Oop primTimes(Oop receiver) {
  struct stat st;
  Oop failure;
  if (!statOfPath(receiver, &st, &failure)) return failure;
  ObjectHeader *h = allocZeroedBytes(sysOop(byteArrayClassX), 12, flagsBytes);
  if (!h) return fail(pfNoMemory);
  putLittleEndian(bytesOf(h), osImageTime(st.st_atim.tv_sec));
  putLittleEndian(bytesOf(h) + 4, osImageTime(st.st_mtim.tv_sec));
  putLittleEndian(bytesOf(h) + 8, osImageTime(st.st_ctim.tv_sec));
  return oopOf(h);
}

Oop primIsWritable(Oop receiver) {
  char path[maxPathBytes + 1];
  if (!osPathOf(receiver, path, maxPathBytes)) return fail(pfBadReceiver);
  pdBeginCritical();
  struct stat st;
  int r = stat(path, &st);
  int error = errno;
  if (r == 0) {
    r = access(path, S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK);
    error = errno;
  } else {
    r = -2;
  }
  pdEndCritical();
  if (r == 0) return trueOop();
  // It existed a moment ago: only a path that is gone now is an error.
  if (r == -2 || error == ENOENT || error == ENOTDIR) return osFailWithError(error);
  return falseOop();
}

Oop primSetWritable(Oop receiver, Oop writable) {
  if (writable != trueOop() && writable != falseOop()) return fail(pfBadArgument);
  char path[maxPathBytes + 1];
  if (!osPathOf(receiver, path, maxPathBytes)) return fail(pfBadReceiver);
  struct stat st;
  if (statRetrying(path, &st) != 0) return osFailWithError(errno);
  mode_t mode = st.st_mode & 0xFFF;
  if (writable == trueOop()) {
    mode_t mask = umask(0);
    umask(mask);
    mode |= (S_ISDIR(st.st_mode) ? 0333 : 0222) & ~mask;
  } else {
    mode &= ~(mode_t)0222;
  }
  if (chmod(path, mode) != 0) return osFailWithError(errno);
  return receiver;
}

Oop primSetMode(Oop receiver, Oop mode) {
  if (!isSmallInteger(mode)) return fail(pfBadArgument);
  char path[maxPathBytes + 1];
  if (!osPathOf(receiver, path, maxPathBytes)) return fail(pfBadReceiver);
  if (chmod(path, (mode_t)smallIntegerValue(mode)) != 0) return osFailWithError(errno);
  return receiver;
}

Oop primSetUmask(Oop receiver, Oop mask) {
  if (!isSmallInteger(mask)) return fail(pfBadArgument);
  return smallIntegerOop((int32_t)umask((mode_t)smallIntegerValue(mask)));
}

Oop primRemove(Oop receiver) {
  char path[maxPathBytes + 1];
  if (!osPathOf(receiver, path, maxPathBytes)) return fail(pfBadReceiver);
  pdBeginCritical();
  int r = unlink(path);
  int error = errno;
  struct stat st;
  if (r != 0 && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    r = rmdir(path);
    error = errno;
  }
  pdEndCritical();
  if (r != 0) return osFailWithError(error);
  return receiver;
}

// The path of a target: an object of the receiver's class.
bool targetPathOf(Oop receiver, Oop target, char *buffer) {
  return isHeapOop(target) && classOf(target) == classOf(receiver) && osPathOf(target, buffer, maxPathBytes);
}

Oop primRename(Oop receiver, Oop target) {
  char from[maxPathBytes + 1], to[maxPathBytes + 1];
  if (!osPathOf(receiver, from, maxPathBytes)) return fail(pfBadReceiver);
  if (!targetPathOf(receiver, target, to)) return fail(pfBadArgument);
  if (rename(from, to) != 0) return osFailWithError(errno);
  return receiver;
}

Oop primLink(Oop receiver, Oop target, Oop symbolic) {
  char existing[maxPathBytes + 1], name[maxPathBytes + 1];
  if (!osPathOf(receiver, existing, maxPathBytes)) return fail(pfBadReceiver);
  if (!targetPathOf(receiver, target, name)) return fail(pfBadArgument);
  if (symbolic != trueOop() && symbolic != falseOop()) return fail(pfBadArgument);
  int r = symbolic == trueOop() ? symlink(existing, name) : link(existing, name);
  if (r != 0) return osFailWithError(errno);
  return receiver;
}

}  // namespace

extern "C" void initFilePrims(void) {
  addCPrimitive(651, primClose, 0);
  addCPrimitive(678, primClose, 0);
  addCPrimitive(660, primRead, 3);
  addCPrimitive(679, primRead, 3);
  addCPrimitive(661, primWrite, 3);
  addCPrimitive(680, primWrite, 3);
  addCPrimitive(662, primSeek, 1);
  addCPrimitive(664, primTruncate, 1);
  addCPrimitive(665, primFlush, 0);
  addCPrimitive(666, primOpenFileSize, 0);
  addCPrimitive(611, primBlockSize, 0);
  addCPrimitive(612, primDescriptor, 0);
  addCPrimitive(667, primLock, 2);
  addCPrimitive(669, primBytesReadable, 0);
  addCPrimitive(1610, primOpen, 2);
  addCPrimitive(1609, primExists, 0);
  addCPrimitive(1606, primFileSize, 0);
  addCPrimitive(1617, primMode, 0);
  addCPrimitive(1600, primTimes, 0);
  addCPrimitive(1607, primIsWritable, 0);
  addCPrimitive(1608, primSetWritable, 1);
  addCPrimitive(1615, primSetMode, 1);
  addCPrimitive(1616, primSetUmask, 1);
  addCPrimitive(1601, primRemove, 0);
  addCPrimitive(1603, primRename, 1);
  addCPrimitive(663, primLink, 2);
}

// The file, descriptor, directory and error-number primitives on real files
// in a temporary directory, called as the glue calls them; the ones that
// commit also through the glue with a request pending.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plat/unxFileIO.h"
#include "plat/unxIdle.h"
#include "plat/unxOsPrim.h"
#include "primFixture.h"

namespace {

// A temporary directory, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
    // literal.
    char name[] = "/tmp/quelmar-files-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() {
    // FTW_DEPTH visits a directory after its contents, when it is empty and can be removed.
    // FTW_PHYS keeps the walk from following symbolic links, so links are removed themselves and
    // nothing outside the directory is reached.
    nftw(path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

void writeFile(const std::string &path, const std::string &text, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
  close(fd);
  // open applies the umask to the mode, and ignores the mode when the file already exists. The
  // chmod makes the result exact in both cases.
  chmod(path.c_str(), mode);
}

std::string readFile(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  // The marker tells a file that can't be opened from an empty one, which reads as an empty
  // string.
  if (fd < 0) return "<missing>";
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fd);
  return out;
}

mode_t modeOf(const std::string &path) {
  struct stat st;
  // 07777 keeps the set-id and sticky bits along with the permissions. A path that can't be
  // examined gives a value no real mode has.
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : (mode_t)-1;
}

// Writing to a file that the system refuses even to root.
std::string refusedForWriting(const TempDir &dir) {
  // Permission bits don't stop root, so a file of mode 0444 would be opened for writing after all.
  // Under root a kernel file that refuses writing stands in for it.
  if (geteuid() != 0) {
    writeFile(dir / "readonly", "x", 0444);
    return dir / "readonly";
  }
  return "/proc/sys/kernel/osrelease";
}

// Fixture for the primitives: it installs them, and makes receivers as plain Arrays with the path
// in slot 0 and the descriptor in slot 1. openPrim and closePrim keep the set of opened
// descriptors in step, so TearDown closes whatever a failed test left open.
class FilePrims : public NativePrimTest {
 protected:
  void SetUp() override {
    NativePrimTest::SetUp();
    setupNewIO();
    initFilePrims();
    initDirPrims();
    initOSErrorCodePrims();
    // With detailed failures on, a failing primitive answers a value that carries its kind and
    // detail. failsWith depends on this for each kind it is asked about.
    for (int kind : {pfGeneric, pfNoMemory, pfBadArgument, pfBadReceiver, pfWrongClass, pfOsError, pfImmutable})
      useDetailedFailures(kind);
    // A fixed umask makes the modes of new files predictable, whatever the shell that started the
    // tests uses. The old mask is kept for TearDown.
    savedMask = umask(022);
  }
  void TearDown() override {
    for (int fd : opened) close(fd);
    umask(savedMask);
    NativePrimTest::TearDown();
  }

  // A file or directory object: the path in slot 0, the descriptor in slot 1.
  Oop file(const std::string &path, Oop descriptor = 0) {
    // A descriptor of 0 means that none was given and becomes nil; descriptor number 0 would
    // arrive as a SmallInteger oop.
    return array({byteString(path), descriptor ? descriptor : nilOop()});
  }
  Oop accessor(int fd) { return array({nilOop(), si(fd)}); }

  // Opens through primitive 1610 and answers the descriptor, or -1.
  int openPrim(const std::string &path, int access, int creation) {
    PrimOutcome out = callPrimitive(1610, file(path), {si(access), si(creation)});
    if (out.failed) return -1;
    int fd = smallIntegerValue(out.value);
    opened.insert(fd);
    return fd;
  }
  void closePrim(int fd) {
    EXPECT_FALSE(callPrimitive(651, accessor(fd)).failed);
    // The number leaves the set once it is closed. Otherwise TearDown would close it again, and by
    // then the system may have given it to another file.
    opened.erase(fd);
  }

  ::testing::AssertionResult failsWith(const PrimOutcome &out, int kind, int error = 0) {
    if (!out.failed) return ::testing::AssertionFailure() << "answered instead of failing";
    if (!isFailureOfKind(out.value, kind)) return ::testing::AssertionFailure() << "another failure kind";
    Oop detail = detailOf(out.value);
    // An error of 0 means that the failure must have no detail: a nil detail is then required, not
    // ignored. This separates a refusal by the primitive itself from one by the system.
    if (error && detail != si(error))
      return ::testing::AssertionFailure() << "detail " << (isSmallInteger(detail) ? smallIntegerValue(detail) : -1)
                                           << " instead of " << error;
    if (!error && detail != nilOop()) return ::testing::AssertionFailure() << "an unexpected detail";
    return ::testing::AssertionSuccess();
  }

  // The length comes from the object, because its bytes need not end in a zero.
  std::string stringOf(Oop s) { return std::string((char *)bytesOf(hdr(s)), byteSize(hdr(s))); }

  TempDir dir;
  std::set<int> opened;
  mode_t savedMask = 022;
};

TEST_F(FilePrims, OpenModes) {
  writeFile(dir / "existing", "0123456789");
  mkdir((dir / "sub").c_str(), 0755);
  struct Case {
    const char *name;
    int access, creation;
    bool exists;
    int error;          // 0: opens
    int accessMode;     // O_RDONLY, O_WRONLY or O_RDWR
    bool append;
    const char *after;  // the file's contents after opening
  };
  // The rows show what the indexes select. Access 0 to 4 is read, write, read-write, append, and
  // read-write with append. Creation 0 opens existing files, 1 also creates, 2 truncates, 3
  // creates and truncates, and 4 insists on a new file.
  const Case cases[] = {
      {"read existing", 0, 0, true, 0, O_RDONLY, false, "0123456789"},
      {"read missing", 0, 0, false, ENOENT, 0, false, "<missing>"},
      {"write creates", 1, 1, false, 0, O_WRONLY, false, ""},
      {"write without create", 1, 0, false, ENOENT, 0, false, "<missing>"},
      {"read-write truncates", 2, 2, true, 0, O_RDWR, false, ""},
      {"append creates and truncates", 3, 3, true, 0, O_WRONLY, true, ""},
      {"exclusive on existing", 4, 4, true, EEXIST, 0, false, "0123456789"},
      {"exclusive on missing", 4, 4, false, 0, O_RDWR, true, ""},
      {"read-write append, create opens existing", 4, 1, true, 0, O_RDWR, true, "0123456789"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "f";
    // Each case starts from a known state, either no file or the ten digits, so what an earlier
    // case wrote or truncated can't affect it.
    unlink(path.c_str());
    if (c.exists) writeFile(path, "0123456789");
    int usedBefore = used_ufds;
    PrimOutcome out = callPrimitive(1610, file(path), {si(c.access), si(c.creation)});
    if (c.error) {
      EXPECT_TRUE(failsWith(out, pfOsError, c.error));
      // A failed open must not use up any of the descriptor budget; a leak here would in time make
      // good opens fail with EMFILE.
      EXPECT_EQ(used_ufds, usedBefore);
    } else {
      ASSERT_FALSE(out.failed);
      int fd = smallIntegerValue(out.value);
      opened.insert(fd);
      int flags = fcntl(fd, F_GETFL);
      EXPECT_EQ(flags & O_ACCMODE, c.accessMode);
      EXPECT_EQ((flags & O_APPEND) != 0, c.append);
      EXPECT_NE(flags & O_NONBLOCK, 0);
      EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
      EXPECT_EQ(used_ufds, usedBefore + 1);
      closePrim(fd);
      EXPECT_EQ(used_ufds, usedBefore);
    }
    // The contents are checked after refused opens too: an exclusive open that fails must not have
    // truncated the file.
    EXPECT_EQ(readFile(path), c.after);
  }
  // New files get 0666 less the umask.
  unlink((dir / "f").c_str());
  closePrim(openPrim(dir / "f", 1, 1));
  EXPECT_EQ(modeOf(dir / "f"), 0644u);

  struct Refusal {
    const char *name;
    std::string path;
    Oop access, creation;
    int kind, error;
  };
  std::string tooLong(maxOpenPathBytes + 1, 'a');
  // This path is exactly maxOpenPathBytes long, the slash included. It passes the primitive's own
  // check and is refused by the system, while one byte more is refused as a bad receiver before
  // any system call.
  std::string longest = "/" + std::string(maxOpenPathBytes - 1, 'a');
  const Refusal refusals[] = {
      {"directory for writing", dir / "sub", si(1), si(0), pfOsError, EISDIR},
      {"through a file", dir / "existing/x", si(0), si(0), pfOsError, ENOTDIR},
      {"refused to everyone", refusedForWriting(dir), si(1), si(0), pfOsError, EACCES},
      {"longest path reaches the system", longest, si(0), si(0), pfOsError, ENAMETOOLONG},
      {"path too long", tooLong, si(0), si(0), pfBadReceiver, 0},
      {"access index 5", dir / "existing", si(5), si(0), pfBadArgument, 0},
      {"creation index -1", dir / "existing", si(0), si(-1), pfBadArgument, 0},
      {"access nil", dir / "existing", nilOop(), si(0), pfBadArgument, 0},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(failsWith(callPrimitive(1610, file(r.path), {r.access, r.creation}), r.kind, r.error));
  }

  // The budget: no descriptor is opened past max_ufds.
  int saved = used_ufds;
  // The count is raised by hand instead of opening files until the limit. It has to be restored,
  // since it is shared by the whole process.
  used_ufds = max_ufds;
  EXPECT_TRUE(failsWith(callPrimitive(1610, file(dir / "existing"), {si(0), si(0)}), pfOsError, EMFILE));
  used_ufds = saved;
}

TEST_F(FilePrims, ReadWriteSeekTruncate) {
  int fd = openPrim(dir / "data", 2, 1);
  ASSERT_GE(fd, 0);
  Oop io = accessor(fd);
  Oop text = byteString("hello, world");
  EXPECT_TRUE(answered(callPrimitive(661, io, {text, si(1), si(12)}), si(12)));
  // Start positions count from 1: bytes 6 and 7 of the text are the comma and the space, so the
  // file grows from 12 bytes to 14.
  EXPECT_TRUE(answered(callPrimitive(680, io, {text, si(6), si(2)}), si(2)));
  EXPECT_EQ(readFile(dir / "data"), "hello, world, ");
  EXPECT_TRUE(answered(callPrimitive(666, io), si(14)));
  // File positions count from 0, unlike the start index in the buffer. Position 7 is the w of
  // world, and start 3 puts it in the third byte of the buffer.
  EXPECT_TRUE(answered(callPrimitive(662, io, {si(7)}), si(7)));
  Oop buffer = byteArray(Bytes(10, '.'));
  EXPECT_TRUE(answered(callPrimitive(660, io, {buffer, si(3), si(5)}), si(5)));
  EXPECT_EQ(contents(buffer), Bytes({'.', '.', 'w', 'o', 'r', 'l', 'd', '.', '.', '.'}));
  // The whole object; then end of file.
  EXPECT_TRUE(answered(callPrimitive(662, io, {si(0)}), si(0)));
  EXPECT_TRUE(answered(callPrimitive(679, io, {buffer, si(1), si(10)}), si(10)));
  EXPECT_EQ(contents(buffer), Bytes({'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r'}));
  // A nil position means the end of the file, and the answer is the new position, here the 14
  // bytes written. Reading from there answers 0 and is not a failure.
  EXPECT_TRUE(answered(callPrimitive(662, io, {nilOop()}), si(14)));
  EXPECT_TRUE(answered(callPrimitive(660, io, {buffer, si(1), si(10)}), si(0)));

  // Truncating and extending past 4 GB; positions beyond 32 bits.
  EXPECT_TRUE(answered(callPrimitive(664, io, {si(5)}), io));
  EXPECT_EQ(readFile(dir / "data"), "hello");
  int64_t big = (int64_t)5 << 30;
  // 5 << 30 is 5,368,709,120, which doesn't fit in 32 bits, so it is passed as two words: 1 above
  // and 0x40000000 below. The answers are converted back with oopToSq64, as they may not be
  // SmallIntegers.
  Oop bigOop = cSignedToOop((uint32_t)big, (uint32_t)(big >> 32));
  EXPECT_TRUE(answered(callPrimitive(664, io, {bigOop}), io));
  PrimOutcome size = callPrimitive(666, io);
  int64_t answeredSize = 0;
  ASSERT_FALSE(size.failed);
  ASSERT_TRUE(oopToSq64(size.value, &answeredSize));
  EXPECT_EQ(answeredSize, big);
  PrimOutcome end = callPrimitive(662, io, {nilOop()});
  int64_t position = 0;
  ASSERT_TRUE(oopToSq64(end.value, &position));
  EXPECT_EQ(position, big);
  EXPECT_TRUE(answered(callPrimitive(665, io), io));
  EXPECT_TRUE(answered(callPrimitive(612, io), si(fd)));
  PrimOutcome block = callPrimitive(611, io);
  ASSERT_FALSE(block.failed);
  EXPECT_GT(smallIntegerValue(block.value), 0);

  // Locks need a descriptor open for writing: otherwise the access is refused.
  EXPECT_TRUE(answered(callPrimitive(667, io, {trueOop(), si(10)}), io));
  EXPECT_TRUE(answered(callPrimitive(667, io, {falseOop(), si(10)}), io));
  EXPECT_TRUE(failsWith(callPrimitive(667, io, {si(1), si(10)}), pfBadArgument));
  EXPECT_TRUE(failsWith(callPrimitive(667, io, {trueOop(), nilOop()}), pfBadArgument));
  // A second descriptor on the same file, open for reading only, separates the rights of the
  // descriptor from those of the file: the writes and locks above succeeded on this very path.
  int readOnly = openPrim(dir / "data", 0, 0);
  EXPECT_TRUE(failsWith(callPrimitive(667, accessor(readOnly), {trueOop(), si(10)}), pfOsError, EACCES));
  EXPECT_TRUE(failsWith(callPrimitive(661, accessor(readOnly), {text, si(1), si(1)}), pfOsError, EBADF));
  EXPECT_TRUE(failsWith(callPrimitive(662, io, {si(-1)}), pfOsError, EINVAL));
  EXPECT_TRUE(failsWith(callPrimitive(662, io, {byteString("1")}), pfBadArgument));
  EXPECT_TRUE(failsWith(callPrimitive(664, io, {nilOop()}), pfBadArgument));
  closePrim(readOnly);
  closePrim(fd);
}

// A lock held by another process is not waited for.
TEST_F(FilePrims, LockHeldElsewhereFailsAtOnce) {
  int fd = openPrim(dir / "locked", 2, 1);
  // Two pipes order the processes. Through held the child reports that it has the lock, and
  // through release the parent tells it to let go.
  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Record locks belong to a process, so the conflict needs a second process; a lock by this one
    // would not stand in its own way.
    int own = open((dir / "locked").c_str(), O_RDWR);
    char c = lockf(own, F_LOCK, 10) == 0 ? 'y' : 'n';
    // The child leaves with _exit, which runs no destructors. A normal exit path could remove the
    // temporary directory that the parent is still using.
    if (write(held[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) _exit(2);
    _exit(0);
  }
  char answer = 0;
  // This read blocks until the child has its answer, so the attempt below can't come before the
  // lock is held.
  ASSERT_EQ(read(held[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  PrimOutcome out = callPrimitive(667, accessor(fd), {trueOop(), si(10)});
  EXPECT_TRUE(failsWith(out, pfOsError, EACCES) || failsWith(out, pfOsError, EAGAIN));
  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  // The lock goes when the child ends, so waiting for it ensures that the next attempt meets no
  // holder.
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  // Once the other process is gone the lock is had.
  Oop io = accessor(fd);
  EXPECT_TRUE(answered(callPrimitive(667, io, {trueOop(), si(10)}), io));
  for (int end : {held[0], held[1], release[0], release[1]}) close(end);
  closePrim(fd);
}

TEST_F(FilePrims, ReadAndWriteArguments) {
  int fd = openPrim(dir / "args", 2, 1);
  Oop io = accessor(fd);
  struct Case {
    const char *name;
    Oop object, start, count;
    int kind;
  };
  // Each row is tried for reading and for writing, which must refuse the same arguments. In the
  // row past the end, start 2 and count 4 would reach byte 5 of an object of 4.
  const Case cases[] = {
      {"start 0", byteArray(Bytes(4)), si(0), si(1), pfBadArgument},
      {"count 0", byteArray(Bytes(4)), si(1), si(0), pfBadArgument},
      {"past the end", byteArray(Bytes(4)), si(2), si(4), pfBadArgument},
      {"start not an integer", byteArray(Bytes(4)), nilOop(), si(1), pfBadArgument},
      {"pointer object", array({nilOop(), nilOop()}), si(1), si(1), pfBadArgument},
      {"immediate", si(5), si(1), si(1), pfBadArgument},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(failsWith(callPrimitive(660, io, {c.object, c.start, c.count}), c.kind));
    EXPECT_TRUE(failsWith(callPrimitive(661, io, {c.object, c.start, c.count}), c.kind));
  }
  // A literal is never changed by a read; it may be written.
  Oop literal = byteString("keep", byteStringClassX, fImmutable);
  EXPECT_TRUE(answered(callPrimitive(661, io, {literal, si(1), si(4)}), si(4)));
  EXPECT_TRUE(answered(callPrimitive(662, io, {si(0)}), si(0)));
  // The seek before this leaves the file at position 0, and the refused read doesn't move it. The
  // next write therefore starts at the beginning and replaces the four bytes of the literal.
  EXPECT_TRUE(failsWith(callPrimitive(660, io, {literal, si(1), si(4)}), pfImmutable));
  // A two-byte string's bytes are read and written whole.
  Oop units = twoByteString({0x4142, 0x4344});
  // Counts are in bytes, so two characters need 4. The low byte of each comes first: 0x4142 is
  // written as B, A and 0x4344 as D, C.
  EXPECT_TRUE(answered(callPrimitive(661, io, {units, si(1), si(4)}), si(4)));
  EXPECT_EQ(readFile(dir / "args"), "BADC");
  closePrim(fd);

  // Nothing to read on a non-blocking pipe; bytes waiting on one.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
  Oop buffer = byteArray(Bytes(8));
  // On an empty pipe whose writing end is open, a read would normally wait. Because the pipe is
  // non-blocking the primitive fails with EAGAIN, which the image can tell from the 0 at end of
  // file.
  EXPECT_TRUE(failsWith(callPrimitive(660, accessor(ends[0]), {buffer, si(1), si(8)}), pfOsError, EAGAIN));
  EXPECT_TRUE(answered(callPrimitive(669, accessor(ends[0])), si(0)));
  ASSERT_EQ(write(ends[1], "abc", 3), 3);
  EXPECT_TRUE(answered(callPrimitive(669, accessor(ends[0])), si(3)));
  EXPECT_TRUE(answered(callPrimitive(660, accessor(ends[0]), {buffer, si(1), si(8)}), si(3)));
  // For a number that is not an open descriptor this primitive answers -1 instead of failing.
  EXPECT_TRUE(answered(callPrimitive(669, accessor(99999)), si(-1)));
  EXPECT_TRUE(answered(callPrimitive(666, accessor(ends[0])), si(0)));
  close(ends[0]);
  close(ends[1]);
}

TEST_F(FilePrims, DescriptorReceivers) {
  // The list covers a receiver that is no pointer object, Arrays too short to have slot 1, a nil
  // descriptor, and the first number beyond each end of the valid range 0 to max_fds - 1.
  Oop wrongDescriptors[] = {si(3), array({}), array({nilOop()}), array({nilOop(), nilOop()}),
                            accessor(-1), accessor(max_fds)};
  Oop buffer = byteArray(Bytes(4));
  for (Oop receiver : wrongDescriptors) {
    EXPECT_TRUE(failsWith(callPrimitive(651, receiver), pfBadReceiver));
    EXPECT_TRUE(failsWith(callPrimitive(678, receiver), pfBadReceiver));
    EXPECT_TRUE(failsWith(callPrimitive(660, receiver, {buffer, si(1), si(1)}), pfBadReceiver));
    EXPECT_TRUE(failsWith(callPrimitive(661, receiver, {buffer, si(1), si(1)}), pfBadReceiver));
    EXPECT_TRUE(failsWith(callPrimitive(662, receiver, {nilOop()}), pfBadReceiver));
    EXPECT_TRUE(failsWith(callPrimitive(612, receiver), pfBadReceiver));
    EXPECT_TRUE(failsWith(callPrimitive(667, receiver, {trueOop(), si(1)}), pfBadReceiver));
  }
  // Primitives that take any SmallInteger leave a bad one to the system.
  for (int prim : {664, 665, 666, 611}) {
    SCOPED_TRACE(prim);
    // Primitive 664 takes the new size as an argument; the other three take none.
    PrimOutcome out = prim == 664 ? callPrimitive(prim, accessor(-1), {si(0)}) : callPrimitive(prim, accessor(-1));
    EXPECT_TRUE(failsWith(out, pfOsError, EBADF));
  }
  EXPECT_TRUE(failsWith(callPrimitive(664, array({}), {si(0)}), pfBadReceiver));
  EXPECT_TRUE(failsWith(callPrimitive(611, array({})), pfBadArgument));
  EXPECT_TRUE(failsWith(callPrimitive(669, array({nilOop(), nilOop()})), pfBadArgument));
  // Closing a descriptor twice: the second close fails with the system's error.
  int fd = openPrim(dir / "twice", 1, 1);
  closePrim(fd);
  // Nothing is opened between the two closes, so the number is still unused and the system reports
  // EBADF.
  EXPECT_TRUE(failsWith(callPrimitive(651, accessor(fd)), pfOsError, EBADF));
}

TEST_F(FilePrims, PathStatus) {
  writeFile(dir / "file", "12345", 0640);
  mkdir((dir / "dir").c_str(), 0755);
  // A link that points to itself can't be resolved and gives ELOOP. It shows that the existence
  // test answers false for a missing path but fails for one it can't decide.
  symlink((dir / "loop").c_str(), (dir / "loop").c_str());
  std::string longName = dir / std::string(NAME_MAX + 1, 'n');
  struct Case {
    const char *name;
    std::string path;
    Oop exists;  // answer of 1609, or 0 when it fails with error
    int error;
  };
  const Case cases[] = {
      {"file", dir / "file", trueOop(), 0},
      {"directory", dir / "dir", trueOop(), 0},
      {"missing", dir / "none", falseOop(), 0},
      {"through a file", dir / "file/x", falseOop(), 0},
      {"symbolic link loop", dir / "loop", 0, ELOOP},
      {"name too long", longName, 0, ENAMETOOLONG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PrimOutcome out = callPrimitive(1609, file(c.path));
    if (c.exists) {
      EXPECT_TRUE(answered(out, c.exists));
    } else {
      EXPECT_TRUE(failsWith(out, pfOsError, c.error));
      // The other status primitives must report the same system error as 1609 for a path that
      // can't be resolved.
      for (int prim : {1606, 1617, 1600, 1602})
        EXPECT_TRUE(failsWith(callPrimitive(prim, file(c.path)), pfOsError, c.error)) << prim;
    }
  }
  EXPECT_TRUE(failsWith(callPrimitive(1606, file(dir / "none")), pfOsError, ENOENT));
  EXPECT_TRUE(answered(callPrimitive(1606, file(dir / "file")), si(5)));
  EXPECT_TRUE(answered(callPrimitive(1617, file(dir / "file")), si(0640)));
  chmod((dir / "file").c_str(), 04755);
  EXPECT_TRUE(answered(callPrimitive(1617, file(dir / "file")), si(04755)));

  // Times count seconds from 1901: the system's time 0 is 2,177,452,800.
  struct timespec times[2] = {{1000, 0}, {0, 0}};
  // The first entry is the access time and the second the modification time. Access at 1000
  // becomes 2,177,453,800 in the answer, and modification at 0 becomes the offset itself.
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "file").c_str(), times, 0), 0);
  PrimOutcome out = callPrimitive(1600, file(dir / "file"));
  ASSERT_FALSE(out.failed);
  ASSERT_EQ(classOf(out.value), sysOop(byteArrayClassX));
  Bytes b = contents(out.value);
  ASSERT_EQ(b.size(), 12u);
  // The answer is three 32-bit words with the low byte first. They are put together byte by byte,
  // so the check doesn't depend on the byte order or alignment of the host.
  auto word = [&](int i) { return (uint32_t)b[i] | b[i + 1] << 8 | b[i + 2] << 16 | (uint32_t)b[i + 3] << 24; };
  EXPECT_EQ(word(0), 2177453800u);
  EXPECT_EQ(word(4), 2177452800u);
  struct stat st;
  stat((dir / "file").c_str(), &st);
  // The status change time can't be set by a program, so the third word is compared with what stat
  // reports.
  EXPECT_EQ(word(8), (uint32_t)(st.st_ctim.tv_sec + 2177452800LL));

  // Regular files and directories; anything else is of the wrong kind.
  EXPECT_TRUE(answered(callPrimitive(1602, file(dir / "dir")), trueOop()));
  EXPECT_TRUE(answered(callPrimitive(1602, file(dir / "file")), falseOop()));
  EXPECT_TRUE(failsWith(callPrimitive(1602, file("/dev/null")), pfWrongClass));
  EXPECT_TRUE(failsWith(callPrimitive(1602, file(dir / "none")), pfOsError, ENOENT));
}

TEST_F(FilePrims, Permissions) {
  writeFile(dir / "file", "x", 0755);
  mkdir((dir / "dir").c_str(), 0555);
  // Taking write permission away leaves the other bits.
  Oop f = file(dir / "file");
  EXPECT_TRUE(answered(callPrimitive(1608, f, {falseOop()}), f));
  // Write permission goes for owner, group and others alike: 0755 without 0222 is 0555.
  EXPECT_EQ(modeOf(dir / "file"), 0555u);
  // Giving it adds what the umask allows, and search for a directory.
  umask(027);
  chmod((dir / "file").c_str(), 0444);
  EXPECT_FALSE(callPrimitive(1608, file(dir / "file"), {trueOop()}).failed);
  // The umask 027 leaves 0200 of the write bits 0222, so 0444 becomes 0644. For the directory
  // below, write and search are 0333, of which 0310 remain, and 0400 becomes 0710.
  EXPECT_EQ(modeOf(dir / "file"), 0644u);
  chmod((dir / "dir").c_str(), 0400);
  EXPECT_FALSE(callPrimitive(1608, file(dir / "dir"), {trueOop()}).failed);
  EXPECT_EQ(modeOf(dir / "dir"), 0710u);
  EXPECT_TRUE(failsWith(callPrimitive(1608, file(dir / "file"), {nilOop()}), pfBadArgument));
  EXPECT_TRUE(failsWith(callPrimitive(1608, file(dir / "none"), {trueOop()}), pfOsError, ENOENT));

  // Modes and the umask.
  EXPECT_FALSE(callPrimitive(1615, file(dir / "file"), {si(0600)}).failed);
  EXPECT_EQ(modeOf(dir / "file"), 0600u);
  EXPECT_TRUE(failsWith(callPrimitive(1615, file(dir / "file"), {nilOop()}), pfBadArgument));
  EXPECT_TRUE(failsWith(callPrimitive(1615, file(dir / "none"), {si(0600)}), pfOsError, ENOENT));
  // Setting the umask answers the one it replaces, so the second call sees 077 from the first. The
  // last value set, 022, is the fixture's own.
  EXPECT_TRUE(answered(callPrimitive(1616, nilOop(), {si(077)}), si(027)));
  EXPECT_TRUE(answered(callPrimitive(1616, nilOop(), {si(022)}), si(077)));
  EXPECT_TRUE(failsWith(callPrimitive(1616, nilOop(), {trueOop()}), pfBadArgument));

  // Writable: a directory needs search permission too. Root may write
  // anything on a writable file system.
  bool root = geteuid() == 0;
  chmod((dir / "dir").c_str(), 0644);
  EXPECT_TRUE(answered(callPrimitive(1607, file(dir / "file")), trueOop()));
  // Mode 0644 has write permission but no search permission, so entries can't be made in the
  // directory except by root.
  EXPECT_TRUE(answered(callPrimitive(1607, file(dir / "dir")), booleanOop(root)));
  chmod((dir / "file").c_str(), 0444);
  EXPECT_TRUE(answered(callPrimitive(1607, file(dir / "file")), booleanOop(root)));
  // Not even root may write there.
  EXPECT_TRUE(answered(callPrimitive(1607, file("/proc/sys/kernel/osrelease")), falseOop()));
  EXPECT_TRUE(failsWith(callPrimitive(1607, file(dir / "none")), pfOsError, ENOENT));
  chmod((dir / "dir").c_str(), 0755);
}

TEST_F(FilePrims, RenameLinkRemove) {
  writeFile(dir / "a", "contents");
  Oop a = file(dir / "a");
  EXPECT_TRUE(answered(callPrimitive(1603, a, {file(dir / "b")}), a));
  EXPECT_EQ(readFile(dir / "a"), "<missing>");
  EXPECT_EQ(readFile(dir / "b"), "contents");
  // The target is an object of the receiver's class.
  Oop notAFile = objectOfClass(sysOop(pointClassX), {byteString(dir / "c"), nilOop()});
  EXPECT_TRUE(failsWith(callPrimitive(1603, file(dir / "b"), {notAFile}), pfBadArgument));
  EXPECT_TRUE(failsWith(callPrimitive(1603, file(dir / "b"), {array({si(1)})}), pfBadArgument));
  EXPECT_TRUE(failsWith(callPrimitive(1603, file(dir / "none"), {file(dir / "c")}), pfOsError, ENOENT));

  // Links name the receiver's path.
  EXPECT_FALSE(callPrimitive(663, file(dir / "b"), {file(dir / "soft"), trueOop()}).failed);
  // readlink doesn't end its result with a zero. The array starts zeroed and one byte is held
  // back, so the text is terminated.
  char target[256] = {};
  ASSERT_GT(readlink((dir / "soft").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), dir / "b");
  EXPECT_FALSE(callPrimitive(663, file(dir / "b"), {file(dir / "hard"), falseOop()}).failed);
  struct stat st;
  stat((dir / "b").c_str(), &st);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_TRUE(failsWith(callPrimitive(663, file(dir / "b"), {file(dir / "hard"), falseOop()}), pfOsError, EEXIST));
  EXPECT_TRUE(failsWith(callPrimitive(663, file(dir / "b"), {file(dir / "x"), nilOop()}), pfBadArgument));

  // Removing files, empty directories, and what cannot be removed.
  mkdir((dir / "empty").c_str(), 0755);
  mkdir((dir / "full").c_str(), 0755);
  writeFile(dir / "full/x", "");
  struct Case {
    const char *name;
    std::string path;
    int error;
  };
  // The order matters: removing b first leaves soft pointing at nothing, so the second row shows
  // that the link itself is removed and not its target.
  const Case cases[] = {
      {"file", dir / "b", 0},
      {"symbolic link", dir / "soft", 0},
      {"empty directory", dir / "empty", 0},
      {"directory with a file", dir / "full", ENOTEMPTY},
      {"missing", dir / "none", ENOENT},
      {"through a file", dir / "hard/x", ENOTDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PrimOutcome out = callPrimitive(1601, file(c.path));
    if (c.error) {
      EXPECT_TRUE(failsWith(out, pfOsError, c.error));
    } else {
      EXPECT_FALSE(out.failed);
      struct stat gone;
      // lstat looks at the name itself. stat would follow a link and report a dangling one as gone
      // even if it were still there.
      EXPECT_NE(lstat(c.path.c_str(), &gone), 0);
    }
  }
  // The hard link is a second name for the same file, so the contents outlive the removal of b.
  EXPECT_EQ(readFile(dir / "hard"), "contents");
}

TEST_F(FilePrims, PathReceivers) {
  Bytes withNul = {'/', 't', 'm', 'p', 0, 'x'};
  Oop nulPath = array({bytesOfClass(sysOop(byteStringClassX), withNul), nilOop()});
  std::string tooLong(maxOpenPathBytes + 1, 'a');
  // Among these are a ByteArray, which holds a usable byte but isn't a string, and a string with a
  // zero inside, which the system would cut short to /tmp and so act on the wrong path.
  Oop wrongPaths[] = {si(1), array({}), array({nilOop()}), array({si(4)}), array({byteArray({'/'})}),
                      nulPath, file(tooLong)};
  for (Oop receiver : wrongPaths) {
    for (int prim : {1609, 1606, 1617, 1600, 1607, 1601, 1602, 1604, 1690})
      EXPECT_TRUE(failsWith(callPrimitive(prim, receiver), pfBadReceiver)) << prim;
    EXPECT_TRUE(failsWith(callPrimitive(1610, receiver, {si(0), si(0)}), pfBadReceiver));
    EXPECT_TRUE(failsWith(callPrimitive(1615, receiver, {si(0644)}), pfBadReceiver));
    EXPECT_TRUE(failsWith(callPrimitive(1608, receiver, {trueOop()}), pfBadReceiver));
  }
  // A path of two-byte characters converts through the platform encoding;
  // without one installed nothing converts.
  EXPECT_TRUE(failsWith(callPrimitive(1609, array({twoByteString({'/'})})), pfBadReceiver));
  // The longest path that is copied reaches the system; opening takes one
  // byte more.
  std::string longest = "/" + std::string(maxPathBytes - 1, 'a');
  EXPECT_TRUE(failsWith(callPrimitive(1609, file(longest)), pfOsError, ENAMETOOLONG));
  EXPECT_TRUE(failsWith(callPrimitive(1609, file(longest + "a")), pfBadReceiver));
}

TEST_F(FilePrims, Directories) {
  Oop d = file(dir / "d");
  EXPECT_TRUE(answered(callPrimitive(1604, d), d));
  EXPECT_EQ(modeOf(dir / "d"), 0755u);
  EXPECT_TRUE(failsWith(callPrimitive(1604, file(dir / "d")), pfOsError, EEXIST));
  EXPECT_TRUE(failsWith(callPrimitive(1604, file(dir / "none/d")), pfOsError, ENOENT));

  // An empty directory lists nothing.
  PrimOutcome out = callPrimitive(1690, file(dir / "d"));
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(classOf(out.value), sysOop(arrayClassX));
  EXPECT_EQ(slotCount(hdr(out.value)), 0u);

  // More entries than one read of the system returns, and more than one
  // segment of names.
  std::set<std::string> expected;
  for (int i = 0; i < 1500; i++) {
    // Each name has 50 to 53 characters, so the 1500 of them come to about 78,000 bytes.
    std::string name = "entry-with-a-rather-long-name-to-fill-the-buffer-" + std::to_string(i);
    writeFile(dir / ("d/" + name), "");
    expected.insert(name);
  }
  mkdir((dir / "d/subdirectory").c_str(), 0755);
  expected.insert("subdirectory");
  out = callPrimitive(1690, file(dir / "d"));
  ASSERT_FALSE(out.failed);
  std::vector<Oop> names = slotValues(out.value);
  std::set<std::string> listed;
  for (Oop name : names) {
    ASSERT_EQ(classOf(name), sysOop(byteStringClassX));
    listed.insert(stringOf(name));
  }
  // The set would hide a name listed twice, so the number of names is compared as well. Neither .
  // nor .. is expected among them.
  EXPECT_EQ(names.size(), expected.size());
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(heapProblems(), "");

  EXPECT_TRUE(failsWith(callPrimitive(1690, file(dir / "d/subdirectory/x")), pfOsError, ENOENT));
  writeFile(dir / "plain", "");
  EXPECT_TRUE(failsWith(callPrimitive(1690, file(dir / "plain")), pfOsError, ENOTDIR));
  EXPECT_TRUE(failsWith(callPrimitive(1690, file(dir / "none")), pfOsError, ENOENT));
  // Root can read a directory of mode 0, so the refusal can't be shown there. The mode is put back
  // afterwards so that TempDir can enter the directory to clear it.
  if (geteuid() != 0) {
    chmod((dir / "d/subdirectory").c_str(), 0);
    EXPECT_TRUE(failsWith(callPrimitive(1690, file(dir / "d/subdirectory")), pfOsError, EACCES));
    chmod((dir / "d/subdirectory").c_str(), 0755);
  }

  // The current directory, whatever the receiver.
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  out = callPrimitive(1605, nilOop());
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(stringOf(out.value), cwd);
}

TEST_F(FilePrims, ErrorNames) {
  struct Case {
    int code;
    const char *name;
  };
  // Number 11 has two names on Linux, EAGAIN and EWOULDBLOCK, and the table must settle on one.
  // The negative codes are the engine's own and have no system number.
  const Case cases[] = {{11, "EWOULDBLOCK"}, {35, "EDEADLK"}, {2, "ENOENT"},   {13, "EACCES"}, {61, "ENODATA"},
                        {95, "EOPNOTSUPP"},  {-1, "nosupport"}, {-3, "eof"}, {-6, "inappropriate"}};
  for (const Case &c : cases) {
    PrimOutcome out = callPrimitive(696, nilOop(), {si(c.code)});
    ASSERT_FALSE(out.failed) << c.code;
    EXPECT_EQ(stringOf(out.value), c.name);
  }
  for (Oop unknown : {si(1000), si(-7), si(0), nilOop(), byteString("2")})
    EXPECT_TRUE(failsWith(callPrimitive(696, nilOop(), {unknown}), pfGeneric));
  // Every name is a distinct entry, in the order that decides shared numbers.
  std::set<std::string> names;
  for (const ErrorCodeName *e = errorCodes; e->name; e++) names.insert(e->name);
  // Duplicates would collapse in the set and make it smaller than the table.
  EXPECT_EQ(names.size(), (size_t)errorCodeCount);
  EXPECT_STREQ(osErrorName(EAGAIN), "EWOULDBLOCK");

  PrimOutcome message = callPrimitive(697, nilOop(), {si(ENOENT)});
  ASSERT_FALSE(message.failed);
  EXPECT_EQ(stringOf(message.value), strerror(ENOENT));
  EXPECT_TRUE(failsWith(callPrimitive(697, nilOop(), {si(-1)}), pfBadArgument));
  EXPECT_TRUE(failsWith(callPrimitive(697, nilOop(), {nilOop()}), pfBadArgument));
}

// The primitives that commit serve a pending request before the image goes
// on, and still answer their value.
TEST_F(FilePrims, CommittingPrimitivesServePendingRequests) {
  int fd = openPrim(dir / "commit", 2, 1);
  Oop io = accessor(fd);
  struct Case {
    int prim;
    Oop receiver;
    std::vector<Oop> args;
  };
  Oop text = byteString("abc");
  // The cases run in order: 1604 makes a directory before 1690 lists the parent, so the listing
  // has two entries, commit and made.
  const Case cases[] = {
      {661, io, {text, si(1), si(3)}},
      {665, io, {}},
      {1604, file(dir / "made"), {}},
      {1690, file(dir.path), {}},
      {1610, file(dir / "commit"), {si(0), si(0)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.prim);
    // The request is set anew for each case because serving it uses it up. anyReq equal to anyAck
    // afterwards shows that it was served during the call.
    setRequest(reqInput);
    PrimOutcome out = runPrim(c.prim, c.receiver, c.args);
    EXPECT_FALSE(out.failed);
    EXPECT_EQ(anyReq, anyAck);
    // This case opens a second descriptor outside openPrim, so it is recorded here for TearDown to
    // close.
    if (c.prim == 1610) opened.insert(smallIntegerValue(out.value));
    if (c.prim == 661) {
      EXPECT_EQ(out.value, si(3));
    }
    if (c.prim == 1690) {
      EXPECT_EQ(slotCount(hdr(out.value)), 2u);
    }
  }
  EXPECT_TRUE(answered(callPrimitive(662, io, {si(0)}), si(0)));
  Oop buffer = byteArray(Bytes(3));
  setRequest(reqInput);
  PrimOutcome out = runPrim(660, io, {buffer, si(1), si(3)});
  EXPECT_EQ(out.value, si(3));
  EXPECT_EQ(anyReq, anyAck);
  EXPECT_EQ(contents(buffer), Bytes({'a', 'b', 'c'}));
}

// ---- The executable search path.

struct Environment {
  std::string name;
  bool had;
  std::string value;
  explicit Environment(const char *n) : name(n) {
    const char *v = getenv(n);
    // An unset variable and an empty one are different states, so had records which it was. The
    // value is copied, since the pointer from getenv may not survive a later setenv.
    had = v != nullptr;
    if (had) value = v;
  }
  ~Environment() {
    if (had) setenv(name.c_str(), value.c_str(), 1);
    else unsetenv(name.c_str());
  }
};

TEST(FindInPath, SearchesPathHomeAndAbsoluteNames) {
  TempDir dir;
  Environment path("PATH"), home("HOME");
  mkdir((dir / "bin").c_str(), 0755);
  mkdir((dir / "usr").c_str(), 0755);
  writeFile(dir / "usr/tool", "", 0755);
  writeFile(dir / "bin/plain", "", 0644);
  writeFile(dir / "usr/plain", "", 0755);
  // / binds tighter than +, so both paths are joined before the colon is put between them.
  std::string searchPath = dir / "bin" + ":" + dir / "usr";
  setenv("PATH", searchPath.c_str(), 1);
  // Only the second element holds it; then both do and the first wins.
  const char *found = findInPath("tool");
  ASSERT_TRUE(found);
  EXPECT_EQ(std::string(found), dir / "usr/tool");
  writeFile(dir / "bin/tool", "", 0755);
  EXPECT_EQ(std::string(findInPath("tool")), dir / "bin/tool");
  // Without execute permission a file is passed over, even by root.
  EXPECT_EQ(std::string(findInPath("plain")), dir / "usr/plain");
  // Cleared first so that the ENOENT seen below was set by this search and is not left from an
  // earlier call.
  errno = 0;
  EXPECT_EQ(findInPath("none"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // An empty element searches "/" and the name.
  setenv("PATH", (":" + dir / "usr").c_str(), 1);
  // The empty element makes /tool the first candidate. It is normally absent, so the search must
  // go on to the next element.
  EXPECT_EQ(std::string(findInPath("tool")), dir / "usr/tool");
  if (access("/bin/sh", X_OK) == 0) {
    EXPECT_EQ(std::string(findInPath("bin/sh")), "/bin/sh");
  }
  // A candidate longer than the buffer is skipped, not cut short.
  std::string deep = std::string(findInPathBytes, 'x');
  setenv("PATH", (dir / deep + ":" + dir / "usr").c_str(), 1);
  EXPECT_EQ(std::string(findInPath("tool")), dir / "usr/tool");
  // A directory of the name is passed over, though it has execute permission.
  mkdir((dir / "dirs").c_str(), 0755);
  mkdir((dir / "dirs/tool").c_str(), 0755);
  setenv("PATH", (dir / "dirs" + ":" + dir / "usr").c_str(), 1);
  EXPECT_EQ(std::string(findInPath("tool")), dir / "usr/tool");
  // The rule against directories holds for absolute names as well, which are tested without a
  // search.
  EXPECT_EQ(findInPath((dir / "dirs/tool").c_str()), nullptr);
  EXPECT_EQ(findInPath(""), nullptr);
  unsetenv("PATH");
  EXPECT_EQ(findInPath("tool"), nullptr);

  // Names from the current directory stand as they are, never searched.
  char here[4096];
  ASSERT_TRUE(getcwd(here, sizeof here));
  ASSERT_EQ(chdir((dir / "bin").c_str()), 0);
  setenv("PATH", (dir / "usr").c_str(), 1);
  // The results are copied to strings while the process is in bin, because a relative answer means
  // something only there. The checks wait until the old directory is restored, so the process
  // isn't left inside one that is about to be removed.
  std::string fromHere = findInPath("./tool") ? findInPath("./tool") : "<none>";
  std::string fromAbove = findInPath("../usr/tool") ? findInPath("../usr/tool") : "<none>";
  const char *notHere = findInPath("./plain");
  EXPECT_EQ(chdir(here), 0);
  EXPECT_EQ(fromHere, "./tool");
  EXPECT_EQ(fromAbove, "../usr/tool");
  EXPECT_EQ(notHere, nullptr);  // bin/plain is not executable; usr/plain is not looked for

  std::string absolute = dir / "usr/tool";
  EXPECT_EQ(std::string(findInPath(absolute.c_str())), absolute);
  EXPECT_EQ(findInPath((dir / "bin/plain").c_str()), nullptr);
  setenv("HOME", dir.path.c_str(), 1);
  // The tilde is replaced by the value of HOME, here the temporary directory. Without HOME there
  // is nothing to put in its place and the name isn't found.
  EXPECT_EQ(std::string(findInPath("~/usr/tool")), dir / "usr/tool");
  unsetenv("HOME");
  EXPECT_EQ(findInPath("~/usr/tool"), nullptr);
}

}  // namespace

// The maths library's error hook answers the engine's NaN.
struct MathException {
  // The hook receives this by pointer with C linkage, so the order and types of the fields are an
  // interface and can't be rearranged. retval is the field it writes its result to.
  int type;
  char *name;
  double arg1, arg2, retval;
};
extern "C" int matherr(MathException *e);

TEST(MathErrorHook, AnswersTheEnginesNaN) {
  // retval starts as 5, an ordinary number, so a hook that left it alone would be noticed.
  MathException e = {1, nullptr, 0, 0, 5};
  EXPECT_EQ(matherr(&e), 1);
  uint64_t bits;
  // A NaN is unequal to everything, itself included, so the bits are compared instead of the
  // doubles. The expected pattern has all exponent bits set and a nonzero fraction, which makes it
  // a NaN.
  memcpy(&bits, &e.retval, 8);
  EXPECT_EQ(bits, 0xFFFFFFFF7FFFFFFFull);
}

// A real pseudo-terminal pair: text both ways through the line discipline,
// its settings read and changed through the serial-port primitives (the
// terminal side stands in for a serial port), and a child whose terminal it
// becomes.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>

#include "ipcFixture.h"

namespace {

class PtyPrims : public IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    initIO();
    before = used_ufds;
    PrimOutcome out = call(653, nilOop());
    ASSERT_FALSE(out.failed);
    controller = own(slot(out.value, 0));
    terminal = own(slot(out.value, 1));
  }
  termios settingsOf(int fd) {
    termios t = {};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return t;
  }
  uint16_t wordAt(Oop record, int at) {
    uint16_t w;
    memcpy(&w, bytesOf(hdr(record)) + at, 2);
    return w;
  }
  void putWord(Oop record, int at, uint16_t w) { memcpy(bytesOf(hdr(record)) + at, &w, 2); }
  // The controller is non-blocking, and the kernel may refuse a write for a
  // moment while it still moves earlier input through the line discipline:
  // wait until it can take more rather than fail.
  ssize_t writeWhole(int fd, const char *text) {
    size_t n = strlen(text), done = 0;
    while (done < n) {
      ssize_t w = write(fd, text + done, n - done);
      if (w > 0) {
        done += (size_t)w;
      } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 1000);
      } else {
        return -1;
      }
    }
    return (ssize_t)done;
  }

  int before = 0, controller = -1, terminal = -1;
};

TEST_F(PtyPrims, TextCrossesTheLineDiscipline) {
  EXPECT_EQ(used_ufds, before + 2);
  EXPECT_TRUE(isatty(terminal));
  for (int fd : {controller, terminal}) {
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
  }
  EXPECT_NE(fcntl(controller, F_GETFL) & O_ASYNC, 0);
  // Output processing turns a newline into a return and a newline.
  Oop ping = byteString("ping\n");
  EXPECT_TRUE(answered(call(661, accessor(terminal), {ping, si(1), si(5)}), si(5)));
  EXPECT_EQ(readSome(controller, 6), "ping\r\n");
  // Input waits for a whole line; the controller sees it echoed.
  Oop semaphore = newSemaphore();
  EXPECT_EQ(call(668, accessor(terminal), {semaphore, falseOop()}).value, falseOop());
  ASSERT_EQ(writeWhole(controller, "po"), 2);
  ASSERT_EQ(writeWhole(controller, "ng\n"), 3);
  ASSERT_TRUE(waitUntilSignalled(semaphore));
  Oop buffer = byteArray(Bytes(16));
  EXPECT_TRUE(answered(call(660, accessor(terminal), {buffer, si(1), si(16)}), si(5)));
  EXPECT_EQ(text(buffer).substr(0, 5), "pong\n");
  EXPECT_EQ(readSome(controller, 6), "pong\r\n");
  closePrim(controller);
  closePrim(terminal);
  EXPECT_EQ(used_ufds, before);
}

TEST_F(PtyPrims, SettingsInTheOldRecord) {
  PrimOutcome got = call(637, accessor(terminal));
  ASSERT_FALSE(got.failed);
  Oop record = got.value;
  ASSERT_EQ(byteSize(hdr(record)), 18u);
  termios t = settingsOf(terminal);
  EXPECT_EQ(wordAt(record, 0), (uint16_t)t.c_iflag);
  EXPECT_EQ(wordAt(record, 2), (uint16_t)t.c_oflag);
  EXPECT_EQ(wordAt(record, 4), (uint16_t)t.c_cflag);
  EXPECT_EQ(wordAt(record, 6), (uint16_t)t.c_lflag);
  Bytes bytes = contents(record);
  EXPECT_EQ(bytes[8], t.c_line);
  EXPECT_EQ(Bytes(bytes.begin() + 9, bytes.begin() + 17), Bytes(t.c_cc, t.c_cc + 8));
  EXPECT_EQ(bytes[17], 0);

  // No echo, no canonical input, and another interrupt character.
  putWord(record, 6, (uint16_t)(wordAt(record, 6) & ~(ECHO | ICANON)));
  bytesOf(hdr(record))[9 + VINTR] = 7;
  Oop io = accessor(terminal);
  EXPECT_TRUE(answered(call(638, io, {record}), io));
  termios after = settingsOf(terminal);
  EXPECT_EQ(after.c_lflag & (ECHO | ICANON), 0u);
  EXPECT_EQ(after.c_lflag & ~(tcflag_t)(ECHO | ICANON), t.c_lflag & ~(tcflag_t)(ECHO | ICANON));
  EXPECT_EQ(after.c_cc[VINTR], 7);
  EXPECT_EQ(after.c_cflag, t.c_cflag);
  // Raw input now: a byte is readable at once, and is not echoed.
  ASSERT_EQ(write(controller, "k", 1), 1);
  EXPECT_EQ(readSome(terminal, 1), "k");
  EXPECT_EQ(readSome(controller, 1, 0), "");

  // The control word: mask 0 changes nothing; a mask replaces its bits.
  PrimOutcome word = call(639, io, {si(0), si(0), falseOop()});
  EXPECT_TRUE(answered(word, si((int)(after.c_cflag & 0xFFFF))));
  // (Bits a pseudo-terminal accepts everywhere: modem control and hang-up.)
  const tcflag_t mask = HUPCL | CLOCAL;
  tcflag_t wanted = (after.c_cflag & HUPCL) ? CLOCAL : HUPCL;
  word = call(639, io, {si((int)wanted), si((int)mask), falseOop()});
  ASSERT_FALSE(word.failed);
  EXPECT_EQ(smallIntegerValue(word.value) & mask, wanted);
  EXPECT_EQ(settingsOf(terminal).c_cflag & mask, wanted);
  EXPECT_EQ(settingsOf(terminal).c_cflag & ~mask, after.c_cflag & ~mask);
  // A break on a pseudo-terminal is accepted and changes no setting.
  word = call(639, io, {si(0), si(0), trueOop()});
  EXPECT_TRUE(answered(word, si((int)(settingsOf(terminal).c_cflag & 0xFFFF))));

  struct Refusal {
    const char *what;
    int prim;
    Oop receiver;
    std::vector<Oop> args;
    int kind, detail;
  };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Oop notTerminal = accessor(fds[0]);
  Oop noDescriptor = array({nilOop(), nilOop()});
  const Refusal refusals[] = {
      {"settings of a pipe", 637, notTerminal, {}, pfOsError, ENOTTY},
      {"settings without a descriptor", 637, noDescriptor, {}, pfBadArgument, 0},
      {"setting a pipe", 638, notTerminal, {record}, pfOsError, ENOTTY},
      {"setting from pointers", 638, io, {array({si(1)})}, pfBadArgument, 1},
      {"setting from a short record", 638, io, {byteArray(Bytes(10))}, pfBadArgument, 1},
      {"control bits of a pipe", 639, notTerminal, {si(0), si(0), falseOop()}, pfOsError, ENOTTY},
      {"control value nil", 639, io, {nilOop(), si(0), falseOop()}, pfBadArgument, 1},
      {"control mask nil", 639, io, {si(0), nilOop(), falseOop()}, pfBadArgument, 2},
      {"break nil", 639, io, {si(0), si(0), nilOop()}, pfBadArgument, 3},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(failsWith(call(r.prim, r.receiver, r.args), r.kind, r.detail));
  }
  close(fds[0]);
  close(fds[1]);
}

TEST_F(PtyPrims, TheTerminalOpenedAsASerialPort) {
  char name[128];
  ASSERT_EQ(ptsname_r(controller, name, sizeof name), 0);
  int count = used_ufds;
  PrimOutcome port = call(655, nilOop(), {byteString(name)});
  ASSERT_FALSE(port.failed);
  int fd = own(port.value);
  EXPECT_EQ(used_ufds, count + 1);
  EXPECT_TRUE(isatty(fd));
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
  ASSERT_EQ(write(fd, "serial", 6), 6);
  EXPECT_EQ(readSome(controller, 6), "serial");
  EXPECT_FALSE(call(637, accessor(fd)).failed);
  closePrim(fd);

  struct Refusal {
    const char *what;
    Oop path;
    int kind, detail;
  };
  const Refusal refusals[] = {
      {"no terminal", byteString("/dev/null"), pfOsError, ENOTTY},
      {"no such device", byteString("/dev/no-such-serial-port"), pfOsError, ENOENT},
      {"a path of nil", nilOop(), pfBadArgument, 1},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(failsWith(call(655, nilOop(), {r.path}), r.kind, r.detail));
    EXPECT_EQ(used_ufds, count);
  }
  int budget = max_ufds;
  max_ufds = used_ufds;
  EXPECT_TRUE(failsWith(call(655, nilOop(), {byteString(name)}), pfOsError, EMFILE));
  max_ufds = budget;
}

// A child given the terminal as its standard descriptors has it as its
// controlling terminal: it can open /dev/tty, and its output comes out of
// the controller.
TEST_F(PtyPrims, AChildRunsOnTheTerminal) {
  Oop term = accessor(terminal);
  std::vector<Oop> args = {byteString("-c"), byteString("exec 3</dev/tty && echo controlled; tty")};
  PrimOutcome child = call(684, nilOop(), {byteString("/bin/sh"), array(args), nilOop(), array({term, term, term})});
  ASSERT_FALSE(child.failed);
  pid_t pid = smallIntegerValue(child.value);
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  char name[128];
  ASSERT_EQ(ptsname_r(controller, name, sizeof name), 0);
  std::string expected = "controlled\r\n" + std::string(name) + "\r\n";
  EXPECT_EQ(readSome(controller, expected.size()), expected);
  // The child's terminal was reopened before its mode was made blocking:
  // the engine's descriptor, which shares its open file with the child's
  // first copy, stays non-blocking.
  EXPECT_NE(fcntl(terminal, F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace

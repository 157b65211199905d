// Pipes, loopback socket pairs, child processes of the host's own programs
// (/bin/sh, echo, cat, sleep) with their standard descriptors on pipes, the
// child-status Semaphore, signals, and the process-information primitives.
#include <algorithm>
#include <clocale>
#include <fcntl.h>
#include <langinfo.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "ipcFixture.h"
#include "otherThread.h"

// Drives the descriptor, child-process and process-information primitives through call(), and
// checks both the objects they answer and their effect on the system. A typical test makes pipes,
// starts a child on one end of each, closes its own copy of that end, reads to end of file and
// then collects the child's status. The fixture registers a Semaphore for child endings before
// each test and records the pids it started, which collect and the tear-down both rely on. Later
// tests change variables of the whole process, such as program_argv, environ and the locale
// settings, and put them back.
extern char **environ;

namespace {

class ProcPrims : public IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    initIO();
    childStatus = newSemaphore();
    // Primitive 310 registers the Semaphore that is signalled when a child ends. This must come
    // before a child starts, because collect waits on it.
    ASSERT_FALSE(call(310, nilOop(), {childStatus}).failed);
  }
  void TearDown() override {
    // No child of a test outlives it.
    for (pid_t pid : started) {
      // A child such as a long sleep would outlast its test, so it is killed first; waitpid then
      // reaps it, leaving no status for a later test to find.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    IpcTest::TearDown();
  }

  struct Pipe {
    int read = -1, write = -1;
  };
  Pipe pipePrim() {
    PrimOutcome out = call(656, nilOop());
    EXPECT_FALSE(out.failed);
    // A failed primitive leaves both ends at -1, which io() turns into nil.
    if (out.failed) return {};
    return {own(slot(out.value, 0)), own(slot(out.value, 1))};
  }
  Oop strings(const std::vector<std::string> &list) {
    std::vector<Oop> s;
    for (const std::string &t : list) s.push_back(byteString(t));
    return array(s);
  }
  Oop io(int fd) { return fd < 0 ? nilOop() : accessor(fd); }
  // The arguments of 684 are the program, its arguments without the program's own name, the
  // environment, and an Array of three descriptors for input, output and error. Nil may stand for
  // any of the last three arguments. The pid is recorded at once so that the tear-down finds the
  // child even if the test stops early.
  PrimOutcome start(const std::string &program, Oop args, Oop env, Oop descriptors) {
    PrimOutcome out = call(684, nilOop(), {byteString(program), args, env, descriptors});
    if (!out.failed) started.push_back(smallIntegerValue(out.value));
    return out;
  }
  // Everything a pipe's read end gives until end of file.
  std::string readToEnd(int fd) {
    std::string got;
    char buffer[4096];
    // The pipe is non-blocking, so a read without data fails and is tried again after 2 ms, for
    // about ten seconds in all. End of file comes only when every write end is closed, so the
    // caller must close its own first. On a timeout the marker is added to what did arrive, which
    // makes the comparison fail visibly.
    for (int i = 0; i < 5000; i++) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, (size_t)n);
      else if (n == 0) return got;
      else usleep(2000);
    }
    return got + "<timed out>";
  }
  // Waits on the child-status Semaphore, then collects with 682: {pid,
  // exit code, signal}.
  std::vector<int> collect(pid_t pid) {
    for (int i = 0; i < 50; i++) {
      // Asking before waiting picks up a child that has already ended. The question is repeated
      // after each wait, so a signal that belonged to another child only costs one more round.
      PrimOutcome out = call(682, nilOop());
      if (!out.failed) {
        std::vector<int> got = {intAt(out.value, 0), intAt(out.value, 1), intAt(out.value, 2)};
        // The pid has been reaped and the system may give it to another process, so the tear-down
        // must no longer kill it.
        started.erase(std::remove(started.begin(), started.end(), (pid_t)got[0]), started.end());
        if (got[0] == pid) return got;
        // The status of a different child is dropped here and cannot be collected later, so with
        // several children the order of the collect calls matters.
        continue;
      }
      EXPECT_TRUE(failsWith(out, pfGeneric));
      waitUntilSignalled(childStatus, 1);
      // Resets the Semaphore's count, so that the signal just used does not satisfy the next wait.
      slotsOf(hdr(childStatus))[2] = si(0);
    }
    // An empty vector differs from any expected triple, so giving up shows as a failed comparison.
    return {};
  }

  Oop childStatus = 0;
  std::vector<pid_t> started;
};

TEST_F(ProcPrims, PipesAndLoopbackPairs) {
  int before = used_ufds;
  Pipe p = pipePrim();
  EXPECT_EQ(used_ufds, before + 2);
  for (int fd : {p.read, p.write}) {
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
  }
  EXPECT_EQ(fcntl(p.read, F_GETFL) & O_ACCMODE, O_RDONLY);
  ASSERT_EQ(write(p.write, "abc", 3), 3);
  EXPECT_EQ(readSome(p.read, 3), "abc");
  closePrim(p.read);
  closePrim(p.write);

  PrimOutcome pair = call(652, nilOop());
  ASSERT_FALSE(pair.failed);
  int accepted = own(slot(pair.value, 0)), connecting = own(slot(pair.value, 1));
  EXPECT_EQ(used_ufds, before + 2);  // the listening socket is gone
  ASSERT_EQ(write(connecting, "to", 2), 2);
  EXPECT_EQ(readSome(accepted, 2), "to");
  ASSERT_EQ(write(accepted, "fro", 3), 3);
  EXPECT_EQ(readSome(connecting, 3), "fro");
  // The two ends are each other's peers, on the loopback.
  sockaddr_in peer, local;
  socklen_t n = sizeof peer, m = sizeof local;
  getpeername(accepted, (sockaddr *)&peer, &n);
  getsockname(connecting, (sockaddr *)&local, &m);
  // The address the accepted socket sees as its peer is the connecting socket's own, which shows
  // that the two are joined to each other and not to some other client.
  EXPECT_EQ(memcmp(&peer, &local, sizeof peer), 0);
  EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(fcntl(accepted, F_GETFL) & O_NONBLOCK, 0);
  closePrim(accepted);
  closePrim(connecting);
  PrimOutcome other = call(654, nilOop());
  ASSERT_FALSE(other.failed);
  closePrim(own(slot(other.value, 0)));
  closePrim(own(slot(other.value, 1)));

  // With one descriptor left in the budget nothing is made.
  int budget = max_ufds;
  // Each of these primitives needs two descriptors. With 10 in use and a limit of 11, a first one
  // would still fit, so the unchanged count shows that a partial pair is not left behind.
  max_ufds = used_ufds + 1;
  for (int prim : {656, 652, 653}) {
    SCOPED_TRACE(prim);
    EXPECT_TRUE(failsWith(call(prim, nilOop()), pfOsError, EMFILE));
    EXPECT_EQ(used_ufds, before);
  }
  max_ufds = budget;
}

TEST_F(ProcPrims, ARunOfEchoThroughAPipe) {
  Pipe out = pipePrim();
  PrimOutcome child = start("echo", strings({"hello", "world"}), nilOop(), array({nilOop(), io(out.write), nilOop()}));
  ASSERT_FALSE(child.failed);
  pid_t pid = smallIntegerValue(child.value);
  EXPECT_GT(pid, 0);
  // If this copy stayed open, readToEnd would not see end of file after echo exits and would run
  // into its timeout.
  closePrim(out.write);  // the child holds the only write end now
  EXPECT_EQ(readToEnd(out.read), "hello world\n");
  // Its end raised SIGCHLD, whose request signals the child-status Semaphore.
  EXPECT_TRUE(waitUntilSignalled(childStatus));
  EXPECT_EQ(collect(pid), std::vector<int>({pid, 0, 0}));
  // Nothing else has ended.
  EXPECT_TRUE(failsWith(call(682, nilOop()), pfGeneric));
  // The parent's end stays non-blocking for the engine.
  EXPECT_NE(fcntl(out.read, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(ProcPrims, StandardInputOutputErrorEnvironmentAndExitCode) {
  Pipe in = pipePrim(), out = pipePrim(), err = pipePrim();
  // The script uses each channel once: a line from input, an environment entry and $0 go to
  // output, a word goes to error output, and the exit code is 3. With -c and no further arguments
  // $0 is the name the shell was started under, so it shows what was passed as argument zero.
  PrimOutcome child = start("/bin/sh", strings({"-c", "read line; echo \"$GREETING $line $0\"; echo oops >&2; exit 3"}),
                            strings({"GREETING=hi"}), array({io(in.read), io(out.write), io(err.write)}));
  ASSERT_FALSE(child.failed);
  pid_t pid = smallIntegerValue(child.value);
  closePrim(in.read);
  closePrim(out.write);
  closePrim(err.write);
  Oop line = byteString("there\n");
  // The start index counts from 1, and the 6 bytes include the newline that lets the shell's read
  // finish.
  EXPECT_TRUE(answered(call(661, accessor(in.write), {line, si(1), si(6)}), si(6)));
  EXPECT_EQ(readToEnd(out.read), "hi there /bin/sh\n");
  EXPECT_EQ(readToEnd(err.read), "oops\n");
  EXPECT_EQ(collect(pid), std::vector<int>({pid, 3, 0}));
}

TEST_F(ProcPrims, NilDescriptorsAndTheEnginesEnvironment) {
  char name[] = "/tmp/quelmar-proc-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("QUELMAR_PROC_TEST", "inherited", 1);
  // The shell's own descriptors, as it got them.
  std::string script =
      "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2); "
      "printf '%s\\n' \"$a\" \"$b\" \"$c\" \"$QUELMAR_PROC_TEST\" > " + std::string(name);
  // In the script $$ is the shell's pid even inside $(...), where readlink's own output is a pipe;
  // /proc/self would show the wrong descriptors. The nil environment lets the variable set above
  // reach the child.
  PrimOutcome child = start("sh", strings({"-c", script}), nilOop(), array({nilOop(), nilOop(), nilOop()}));
  ASSERT_FALSE(child.failed);
  pid_t pid = smallIntegerValue(child.value);
  // The file is complete only once the shell has ended, so the child is collected before the file
  // is read.
  EXPECT_EQ(collect(pid), std::vector<int>({pid, 0, 0}));
  unsetenv("QUELMAR_PROC_TEST");
  FILE *f = fopen(name, "r");
  ASSERT_TRUE(f);
  char lines[4][256] = {};
  for (auto &l : lines) {
    if (!fgets(l, sizeof l, f)) break;
    l[strcspn(l, "\n")] = 0;
  }
  fclose(f);
  unlink(name);
  EXPECT_STREQ(lines[0], "/dev/null");
  EXPECT_STREQ(lines[1], "/dev/null");
  // Error output goes to the console where it can be opened.
  EXPECT_TRUE(strcmp(lines[2], "/dev/console") == 0 || strcmp(lines[2], "/dev/null") == 0) << lines[2];
  EXPECT_STREQ(lines[3], "inherited");
}

TEST_F(ProcPrims, SignalsAndEndings) {
  PrimOutcome child = start("sleep", strings({"30"}), nilOop(), nilOop());
  ASSERT_FALSE(child.failed);
  pid_t pid = smallIntegerValue(child.value);
  // Primitive 683 takes the pid from the receiver's second slot.
  Oop process = array({nilOop(), si(pid)});
  EXPECT_TRUE(answered(call(683, process, {si(SIGKILL)}), process));
  // A child ended by a signal reports exit code 0 and the signal in the third place. Collecting it
  // also frees the pid, which is why signal 0, a mere test for existence, then gives ESRCH.
  EXPECT_EQ(collect(pid), std::vector<int>({pid, 0, SIGKILL}));
  // The pid is gone now.
  EXPECT_TRUE(failsWith(call(683, process, {si(0)}), pfOsError, ESRCH));
  struct Refusal {
    const char *what;
    Oop receiver, signal;
  };
  const Refusal refusals[] = {
      {"no process id", array({nilOop(), nilOop()}), si(SIGTERM)},
      {"a receiver without a second slot", array({si(pid)}), si(SIGTERM)},
      {"the engine's own process group", array({nilOop(), si(0)}), si(0)},
      {"every process", array({nilOop(), si(-1)}), si(0)},
      {"a signal of nil", process, nilOop()},
  };
  // To kill(), pid 0 means the caller's own group and -1 every process it may signal. Those rows
  // send signal 0, so a primitive that passed them on would fail the test without ending anything.
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(failsWith(call(683, r.receiver, {r.signal}), pfGeneric));
  }
}

TEST_F(ProcPrims, AProgramTheSystemCannotRun) {
  char name[] = "/tmp/quelmar-noexec-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // The file is executable but in no format the kernel can load, so the start itself succeeds and
  // execve fails later, in the child. The child can report that only through its error output and
  // its exit code.
  ASSERT_EQ(write(fd, "\x01\x02\x03\x04garbage", 11), 11);
  close(fd);
  chmod(name, 0755);
  Pipe err = pipePrim();
  PrimOutcome child = start(name, nilOop(), nilOop(), array({nilOop(), nilOop(), io(err.write)}));
  ASSERT_FALSE(child.failed);
  pid_t pid = smallIntegerValue(child.value);
  closePrim(err.write);
  EXPECT_EQ(readToEnd(err.read), std::string("qvt -- couldn't execve in vfork: ") + strerror(ENOEXEC) + "\n");
  // An exit status keeps only its low byte, so minus ENOEXEC appears as 256 - ENOEXEC; with
  // ENOEXEC 8 that is 248.
  EXPECT_EQ(collect(pid), std::vector<int>({pid, 256 - ENOEXEC, 0}));
  unlink(name);
}

TEST_F(ProcPrims, StartRefusals) {
  Pipe p = pipePrim();
  struct Refusal {
    const char *what;
    Oop program, args, env, descriptors;
    int kind, detail;
  };
  Oop echo = byteString("echo");
  // For pfBadArgument the detail is the argument's position from 1; for pfOsError it is the errno.
  // The long path has 4096 characters before its ending zero. Descriptor max_fds is out of range
  // and so a bad argument, while max_fds - 1 is in range but not open, hence EBADF. A descriptor
  // numbered below the place it is to fill, 0 for output or 1 for error output, gives EBADF too.
  const Refusal refusals[] = {
      {"a program not found", byteString("no-such-program-anywhere"), nilOop(), nilOop(), nilOop(), pfBadArgument, 1},
      {"a program of nil", nilOop(), nilOop(), nilOop(), nilOop(), pfBadArgument, 1},
      {"a program path too long", byteString("/" + std::string(4095, 'a')), nilOop(), nilOop(), nilOop(),
       pfBadArgument, 1},
      {"arguments of a String", echo, byteString("x"), nilOop(), nilOop(), pfBadArgument, 2},
      {"an argument of nil", echo, array({nilOop()}), nilOop(), nilOop(), pfBadArgument, 2},
      {"an argument with a zero byte", echo, array({byteString(std::string("a\0b", 3))}), nilOop(), nilOop(),
       pfBadArgument, 2},
      {"an environment of a SmallInteger", echo, nilOop(), si(1), nilOop(), pfBadArgument, 3},
      {"an environment entry of nil", echo, nilOop(), array({nilOop()}), nilOop(), pfBadArgument, 3},
      {"two descriptors", echo, nilOop(), nilOop(), array({nilOop(), nilOop()}), pfBadArgument, 4},
      {"a descriptor of a SmallInteger", echo, nilOop(), nilOop(), array({si(0), nilOop(), nilOop()}), pfBadArgument,
       4},
      {"a descriptor past max_fds", echo, nilOop(), nilOop(), array({nilOop(), io(max_fds), nilOop()}),
       pfBadArgument, 4},
      {"output on descriptor 0", echo, nilOop(), nilOop(), array({nilOop(), io(0), nilOop()}), pfOsError, EBADF},
      {"error output on descriptor 1", echo, nilOop(), nilOop(), array({nilOop(), io(p.write), io(1)}), pfOsError,
       EBADF},
      {"input on a descriptor not open", echo, nilOop(), nilOop(), array({io(max_fds - 1), nilOop(), nilOop()}),
       pfOsError, EBADF},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(failsWith(call(684, nilOop(), {r.program, r.args, r.env, r.descriptors}), r.kind, r.detail));
  }
  // None of them started a child.
  EXPECT_TRUE(failsWith(call(682, nilOop()), pfGeneric));
}

// ---- Process information.

TEST_F(ProcPrims, CommandLineEnvironmentAndProcessId) {
  char *fakeArgs[] = {(char *)"quelmar", (char *)"-noherald", (char *)"my.im", (char *)"image-arg", nullptr};
  int savedArgc = program_argc;
  char **savedArgv = program_argv;
  program_argc = 4;
  program_argv = fakeArgs;
  PrimOutcome line = call(691, nilOop());
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // program_argv pointing into this function's dead stack frame.
  program_argc = savedArgc;
  program_argv = savedArgv;
  ASSERT_FALSE(line.failed);
  ASSERT_EQ(slotCount(hdr(line.value)), 4u);
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(text(slot(line.value, i)), fakeArgs[i]);

  setenv("QUELMAR_INFO_TEST", "a=b", 1);
  PrimOutcome env = call(690, nilOop());
  ASSERT_FALSE(env.failed);
  uint32_t count = 0;
  while (environ[count]) count++;
  ASSERT_EQ(slotCount(hdr(env.value)), count);
  for (uint32_t i = 0; i < count; i++) EXPECT_EQ(text(slot(env.value, i)), environ[i]);
  bool seen = false;
  // The value holds an equals sign of its own, so this also shows that an entry is answered whole
  // and not split.
  for (uint32_t i = 0; i < count; i++) seen |= text(slot(env.value, i)) == "QUELMAR_INFO_TEST=a=b";
  EXPECT_TRUE(seen);
  unsetenv("QUELMAR_INFO_TEST");
  // An empty environment answers an empty Array.
  char **savedEnviron = environ;
  char *none[] = {nullptr};
  environ = none;
  PrimOutcome empty = call(690, nilOop());
  environ = savedEnviron;
  EXPECT_EQ(slotCount(hdr(empty.value)), 0u);

  EXPECT_TRUE(answered(call(692, nilOop()), si(getpid())));
}

// Puts an environment variable back when the scope ends, even after a failed ASSERT. It keeps
// unset apart from empty, since getenv answers null only for the former.
struct SavedVariable {
  std::string name;
  bool had;
  std::string value;
  explicit SavedVariable(const char *n) : name(n) {
    const char *v = getenv(n);
    had = v != nullptr;
    if (had) value = v;
  }
  ~SavedVariable() {
    if (had) setenv(name.c_str(), value.c_str(), 1);
    else unsetenv(name.c_str());
  }
};

TEST_F(ProcPrims, Locale) {
  SavedVariable all("LC_ALL"), lang("LANG"), ctype("LC_CTYPE");
  struct Case {
    const char *all, *lang, *ctype;
    const char *locale, *cut;
  };
  // A null leaves the variable unset and "" sets it empty; the third row shows that empty ones are
  // passed over. The cut form ends at the first dot, at sign or space, so "de_DE@euro" gives
  // "de_DE" and "pt BR" gives "pt".
  const Case cases[] = {
      {nullptr, "en_US.UTF-8", nullptr, "en_US.UTF-8", "en_US"},
      {"de_DE@euro", "en_US.UTF-8", nullptr, "de_DE@euro", "de_DE"},
      {"", "", "fr_FR.ISO-8859-1", "fr_FR.ISO-8859-1", "fr_FR"},
      {nullptr, "pt BR", nullptr, "pt BR", "pt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.locale);
    for (auto [name, value] : {std::pair{"LC_ALL", c.all}, {"LANG", c.lang}, {"LC_CTYPE", c.ctype}}) {
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    }
    EXPECT_EQ(text(call(471, nilOop()).value), c.locale);
    EXPECT_STREQ(baseGetLocale(), c.locale);
    PrimOutcome parts = call(346, nilOop());
    ASSERT_FALSE(parts.failed);
    EXPECT_EQ(text(slot(parts.value, 0)), c.cut);
    EXPECT_EQ(classOf(slot(parts.value, 0)), sysOop(byteStringClassX));
    const char *codeset = nl_langinfo(CODESET);
    EXPECT_EQ(text(slot(parts.value, 1)), *codeset ? codeset : "<invalid>");
  }
  // Without any of the variables, the C library's current locale.
  unsetenv("LC_ALL");
  unsetenv("LANG");
  unsetenv("LC_CTYPE");
  // With a null second argument setlocale only reports the current locale and does not change it.
  EXPECT_STREQ(baseGetLocale(), setlocale(LC_ALL, nullptr));
}

}  // namespace

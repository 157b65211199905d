// Work on another thread or in another process, for tests of the engine's
// asynchronous paths.
//
// The thread blocks the engine's signals, so that they reach the engine
// thread, and is waited for without a join. Checks that use threads run in
// a child process (checkInChild): under qemu-user, once the engine thread
// has handled a signal while another thread lived, the process's thread
// management is disturbed for good (a later join fails, a later signal from
// a thread is lost), and that must not reach the tests that follow.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "plat/unxSig.h"

class OtherThread {
 public:
  explicit OtherThread(std::function<void()> work) : done(std::make_shared<std::atomic<int>>(0)) {
    auto flag = done;
    std::thread([flag, work] {
      pthread_sigmask(SIG_BLOCK, criticalSignalSet(), nullptr);
      work();
      flag->store(1);
    }).detach();
  }
  // Waits (generously) until the work is done.
  bool finish(int seconds = 10) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done->load()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::shared_ptr<std::atomic<int>> done;
};

// A child process that writes one byte to the descriptor after a pause.
inline pid_t writeLater(int fd, int milliseconds) {
  pid_t child = fork();
  if (child == 0) {
    usleep((useconds_t)milliseconds * 1000);
    _exit(write(fd, "x", 1) == 1 ? 0 : 1);
  }
  return child;
}

// The child's exit status, or -1.
inline int reap(pid_t child) {
  int status = 0;
  pid_t reaped;
  do reaped = waitpid(child, &status, 0);
  while (reaped < 0 && errno == EINTR);
  return reaped == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the check in a child process; it answers what failed, or nothing.
[[noreturn]] inline void runCheck(const std::function<std::string()> &check) {
  std::string problem = check();
  if (!problem.empty()) fprintf(stderr, "%s\n", problem.c_str());
  _exit(problem.empty() ? 0 : 1);
}
#define EXPECT_CHECK_IN_CHILD(check) EXPECT_EXIT(runCheck(check), testing::ExitedWithCode(0), "")

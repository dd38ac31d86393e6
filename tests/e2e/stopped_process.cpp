#include "e2e/stopped_process.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kestrum::e2e {

namespace {

// The state letter of /proc/<pid>/stat ('T' while stopped by a signal); '?' when unreadable.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return '?';
  }
  const std::size_t name_end = line.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= line.size() ? '?' : line[name_end + 2];
}

} // namespace

StoppedProcess::StoppedProcess(pid_t pid) : pid_(pid) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for the watcher: the process is not stopped";
    pid_ = -1;
    return;
  }
  watcher_ = ::fork();
  if (watcher_ == 0) {
    // The watcher: only calls that are safe after a fork of a program with threads.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != ends[0]) {
        (void)::close(fd);
      }
    }
    char byte = 0;
    while (::read(ends[0], &byte, 1) < 0) {
    }
    (void)::kill(pid, SIGCONT);
    ::_exit(0);
  }
  ::close(ends[0]);
  pipe_write_ = ends[1];
  if (watcher_ < 0) {
    ADD_FAILURE() << "no watcher: the process is not stopped";
    ::close(pipe_write_);
    pipe_write_ = -1;
    pid_ = -1;
    return;
  }
  ::kill(pid_, SIGSTOP);
  // The stop is delivered at once, but the state shows it a moment later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(stopped()) << "process " << pid_ << " did not stop";
}

StoppedProcess::~StoppedProcess() { resume(); }

void StoppedProcess::resume() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    pid_ = -1;
  }
  if (pipe_write_ >= 0) {
    ::close(pipe_write_);
    pipe_write_ = -1;
  }
  if (watcher_ > 0) {
    int status = 0;
    ::waitpid(watcher_, &status, 0);
    watcher_ = -1;
  }
}

bool StoppedProcess::stopped() const { return pid_ > 0 && process_state(pid_) == 'T'; }

} // namespace kestrum::e2e

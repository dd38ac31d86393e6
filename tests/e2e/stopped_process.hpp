#pragma once

// A server process held stopped (SIGSTOP) for as long as the guard lives, for the tests
// of what a stalled peer costs the other servers' users. It is continued (SIGCONT) when
// the guard goes, whatever ends the test: an assertion, an exception, and the test
// program's own end, however it ends. For that last case the guard starts a watcher
// process that holds the read end of a pipe whose only writer is the test program: the
// pipe closes when the program ends, and the watcher continues the stopped process
// before it exits itself.

#include <sys/types.h>

namespace kestrum::e2e {

class StoppedProcess {
public:
  explicit StoppedProcess(pid_t pid);
  ~StoppedProcess();
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;

  // Continues the process now; idempotent.
  void resume();
  // Whether the process is still stopped, as /proc tells.
  [[nodiscard]] bool stopped() const;

private:
  pid_t pid_;
  pid_t watcher_ = -1;
  int pipe_write_ = -1;
};

} // namespace kestrum::e2e

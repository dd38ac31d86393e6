#pragma once

// Starts the real kestrum binary as a child process for end-to-end tests, with its
// standard output and standard error captured to files in a scratch folder.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kestrum::e2e {

// The whole content of the file at `path` as bytes (a child's captured output, a log, a
// database); empty when it cannot be opened.
std::string file_bytes(const std::filesystem::path& path);

struct ProcessResult {
  int exit_code = -1; // -1 when the child was ended by a signal
  std::string out;
  std::string err;
};

class ChildProcess {
public:
  // Starts `binary` with `args` (not including argv[0]); throws std::runtime_error if it
  // cannot be started.
  ChildProcess(const std::filesystem::path& binary, const std::vector<std::string>& args,
               const std::filesystem::path& scratch);
  ~ChildProcess(); // kills a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int signo) const;
  // The child's process id (its /proc entry while it runs).
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // Whether the child has ended, without collecting it (wait() still answers its status).
  [[nodiscard]] bool ended() const;
  // The standard error the child has written so far, up to its last line end (the child
  // may still be running, and a line it is writing may reach the file in pieces): a
  // line found here is whole.
  [[nodiscard]] std::string err_so_far() const;
  // The same of its standard output.
  [[nodiscard]] std::string out_so_far() const;
  // Waits for the child to end and returns its exit status and captured output. A child
  // still running after `deadline` is killed and answers as ended by a signal, with a
  // line saying so at the end of its standard error: a server that does not stop fails
  // its test instead of holding the suite.
  static constexpr std::chrono::seconds kEndDeadline{120};
  ProcessResult wait(std::chrono::milliseconds deadline = kEndDeadline);

private:
  pid_t pid_ = -1;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

// Stops a running child (SIGSTOP) for as long as it lives and lets it go on (SIGCONT)
// when it goes, or at `resume`: a check that fails while the child is stopped never
// leaves it stopped for the rest of the test. Nor does the test program's own end,
// however it ends: a watcher process holds the read end of a pipe whose only writer is
// the test program, and when the pipe closes it lets the child go on before it exits.
class StoppedChild {
public:
  explicit StoppedChild(const ChildProcess& child);
  ~StoppedChild() { resume(); }
  StoppedChild(const StoppedChild&) = delete;
  StoppedChild& operator=(const StoppedChild&) = delete;
  void resume();
  // Whether the child is stopped now, as /proc tells.
  [[nodiscard]] bool stopped() const;

private:
  const ChildProcess* child_;
  pid_t watcher_ = -1;
  int pipe_write_ = -1;
};

// Runs the binary to completion.
ProcessResult run_to_end(const std::filesystem::path& binary, const std::vector<std::string>& args,
                         const std::filesystem::path& scratch);

// The kestrum binary under test (set by the build).
std::filesystem::path kestrum_binary();
// A fresh, empty scratch folder for one test, below KESTRUM_TEST_TMP or the system's.
// It is removed when its test passes (made outside a test: when its suite passes); a
// failure keeps it for reading.
std::filesystem::path fresh_scratch(const std::string& name);
// The same for a folder the whole program shares (a template copied by many tests),
// removed when the program exits.
std::filesystem::path process_scratch(const std::string& name);

} // namespace kestrum::e2e

#pragma once

// The standard-error tee. Every diagnostic event of the server is one line on standard
// error; to keep a copy of the "KESTRUM_" lines in the diagnostic log without touching
// the places that print them, `serve` puts a pipe in place of standard error (fd 2) as
// its very first step. The thread "kestrum-stderr-tee" reads the pipe, copies every byte
// to the real standard error unchanged (invalid UTF-8 included), and hands each line that
// begins with "KESTRUM_" to the diagnostic log (which keeps it only while capture is on).
//
// The copy is line-based: the thread reads through an 8 KiB buffer and cuts after each
// line feed; a line longer than the buffer is still handled whole (a line that grows
// past 1 MiB without a line feed is handled in 1 MiB pieces, so a runaway writer cannot
// exhaust memory). A final piece without a line feed counts as a line. The lines of one
// read go to the real standard error in one write (a failing write is ignored and never
// stops the copy; a closed reader cannot raise SIGPIPE in this thread), in the order they
// were written; then each line, with invalid UTF-8 replaced and trailing white space (the
// line end included) removed, goes to the line sink when it is longer than 7 bytes and
// begins with "KESTRUM_". After a read that emptied the pipe the thread pauses for 5 ms,
// so the lines of a busy moment are copied together: a line reaches the real standard
// error and the sink up to that much later than it was written.
//
// Any thread may write to standard error; the pipe keeps whole writes (up to the pipe's
// atomic size) together. The tee thread is the only reader. Stopping restores the real
// standard error and waits for the thread, so every line written before the stop has
// been copied (and handed to the sink) when it returns; lines written after the stop go
// straight to the real standard error. A child process started while the tee runs
// inherits the pipe as its standard error and keeps it open: stop then waits until that
// child has closed it too.
//
// In a process: `install_stderr_tee` at the start of `serve`, `stop_stderr_tee` when
// `serve` ends and in the restart exit. Tests start a `StderrTee` over a descriptor of
// their own and give it their own sink.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

namespace kestrum {

// Receives each product-prefixed line: the current Unix seconds (none when the clock
// is before 1970) and the text without line end. Called on the tee thread.
using TeeLineSink = std::function<void(std::optional<std::uint64_t> now, std::string_view text)>;

// The sink of the process's tee: enqueue_diagnostic_line of the diagnostic log.
[[nodiscard]] TeeLineSink diagnostic_log_sink();

class StderrTee {
public:
  // Puts a pipe in place of `target_fd` and starts the tee thread, which copies to what
  // `target_fd` was before (when it was not open, the copy is dropped and only the sink
  // sees the lines). Errors: the operating system's, from creating the pipe, starting
  // the thread or replacing `target_fd`; nothing is left changed then.
  [[nodiscard]] static std::expected<StderrTee, std::error_code> start(int target_fd,
                                                                       TeeLineSink sink);

  StderrTee(StderrTee&& other) noexcept;
  StderrTee& operator=(StderrTee&&) = delete;
  StderrTee(const StderrTee&) = delete;
  StderrTee& operator=(const StderrTee&) = delete;
  // Dropping a tee that was not stopped leaves its thread running on its own (it ends
  // when its pipe is closed) and `target_fd` on the pipe.
  ~StderrTee();

  // Sets `target_fd` back to the real output, closes the pipe's write end and waits for
  // the tee thread to end. Idempotent.
  void stop();

private:
  StderrTee(int target_fd, int saved_fd, std::thread thread) noexcept
      : target_fd_(target_fd), saved_fd_(saved_fd), thread_(std::move(thread)) {}

  int target_fd_ = -1;
  int saved_fd_ = -1; // the real output as it was; -1 when it was not open
  std::thread thread_;
};

// Starts the process's tee over fd 2 with diagnostic_log_sink and keeps it in the
// process-wide slot. On failure prints "KESTRUM_DIAGNOSTIC_LOG_DEGRADED stage=tee-stderr
// error=<text>" and returns; the server runs without a tee. A tee already in the slot
// is dropped without being stopped.
void install_stderr_tee();

// Takes the tee out of the slot and stops it; nothing when there is none.
void stop_stderr_tee();

} // namespace kestrum

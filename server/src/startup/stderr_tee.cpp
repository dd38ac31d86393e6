#include "startup/stderr_tee.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "async/thread_name.hpp"
#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "core/unix_time.hpp"
#include "encoding/utf8.hpp"
#include "observability/diagnostic_log.hpp"
#include "platform/fd_write.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::size_t kLongestPiece = 1024 * 1024;
constexpr std::string_view kEventPrefix = "KESTRUM_";
// After a read that emptied the pipe the thread waits this long before it reads again, so
// the lines written meanwhile (every accepted login writes one) cost one wake-up, one read
// and one write together instead of one each. The pipe is asked to hold 1 MiB, far more
// than a pause's worth of lines, so writers do not wait for the pause to end.
constexpr auto kGatherPause = std::chrono::milliseconds(5);
constexpr int kPipeCapacity = 1024 * 1024;

std::mutex slot_mutex;
std::optional<StderrTee> slot;

std::error_code last_error() {
  return {errno, std::system_category()};
}

void close_fd(int fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
  }
}

void copy_to_real_output(std::string_view bytes, int real_fd) {
  if (real_fd >= 0) {
    write_all_to_fd(real_fd, bytes);
  }
}

void hand_to_sink(std::string_view piece, const TeeLineSink& sink) {
  // Replacing invalid UTF-8 leaves an ASCII prefix as it is, so only lines that begin
  // with the prefix need the text form.
  if (!sink || !piece.starts_with(kEventPrefix)) {
    return;
  }
  // Lines are nearly always well-formed already: those are handed on as they are, without
  // a decoded copy.
  std::string decoded;
  if (!encoding::is_valid_utf8(piece)) {
    decoded = encoding::decode_utf8_lossy(piece);
  }
  const std::string_view line = trim_end_white_space(decoded.empty() ? piece : decoded);
  if (line.size() > 7 && line.starts_with(kEventPrefix)) {
    sink(unix_now(), line);
  }
}

void handle_piece(std::string_view piece, int real_fd, const TeeLineSink& sink) {
  copy_to_real_output(piece, real_fd);
  hand_to_sink(piece, sink);
}

// Copies the complete lines at the front of `pending` in one write, then hands them to
// the sink one by one, and drops them from `pending`.
void handle_complete_lines(std::string& pending, int real_fd, const TeeLineSink& sink) {
  const std::size_t last_feed = pending.rfind('\n');
  if (last_feed == std::string::npos) {
    return;
  }
  const std::string_view lines = std::string_view(pending).substr(0, last_feed + 1);
  copy_to_real_output(lines, real_fd);
  std::size_t start = 0;
  while (start < lines.size()) {
    const std::size_t feed = lines.find('\n', start);
    hand_to_sink(lines.substr(start, feed + 1 - start), sink);
    start = feed + 1;
  }
  pending.erase(0, last_feed + 1);
}

// The tee thread: owns `read_fd` and `real_fd` and closes both when the pipe ends.
void run_stderr_tee(int read_fd, int real_fd, const TeeLineSink& sink) {
  set_current_thread_name("kestrum-stderr-tee");
  // A write to a real standard error whose reader has gone must fail with EPIPE here,
  // not end the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  (void)pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  std::string pending;
  char buffer[kReadBuffer];
  for (;;) {
    const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break; // end of the pipe, or a read error
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    handle_complete_lines(pending, real_fd, sink);
    if (pending.size() >= kLongestPiece) {
      handle_piece(pending, real_fd, sink);
      pending.clear();
    }
    // A full buffer may have left more in the pipe: read on at once. The end of the pipe
    // is seen after the pause, with every line written before it.
    if (static_cast<std::size_t>(n) < sizeof buffer) {
      std::this_thread::sleep_for(kGatherPause);
    }
  }
  if (!pending.empty()) {
    handle_piece(pending, real_fd, sink);
  }
  close_fd(read_fd);
  close_fd(real_fd);
}

} // namespace

TeeLineSink diagnostic_log_sink() {
  return [](std::optional<std::uint64_t> now, std::string_view text) {
    enqueue_diagnostic_line(now, text);
  };
}

std::expected<StderrTee, std::error_code> StderrTee::start(int target_fd, TeeLineSink sink) {
  // Two copies of the real output: one to put back at stop, one for the thread, which
  // may outlive this handle.
  int saved_fd = ::fcntl(target_fd, F_DUPFD_CLOEXEC, 3);
  if (saved_fd < 0 && errno != EBADF) {
    return std::unexpected(last_error());
  }
  int thread_fd = -1;
  if (saved_fd >= 0) {
    thread_fd = ::fcntl(saved_fd, F_DUPFD_CLOEXEC, 3);
    if (thread_fd < 0) {
      const std::error_code error = last_error();
      close_fd(saved_fd);
      return std::unexpected(error);
    }
  }
  // A free `target_fd` would be the first number the pipe takes; hold it meanwhile.
  const bool target_was_free = saved_fd < 0;
  if (target_was_free) {
    const int placeholder = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (placeholder < 0) {
      return std::unexpected(last_error());
    }
    if (placeholder != target_fd) {
      const bool moved = ::dup2(placeholder, target_fd) == target_fd;
      const std::error_code error = last_error();
      ::close(placeholder);
      if (!moved) {
        return std::unexpected(error);
      }
    }
  }
  const auto release_target = [&] {
    if (target_was_free) {
      ::close(target_fd);
    }
  };
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const std::error_code error = last_error();
    close_fd(saved_fd);
    close_fd(thread_fd);
    release_target();
    return std::unexpected(error);
  }
  // Best effort: a smaller pipe only makes a writer wait while the thread pauses.
  (void)::fcntl(pipe_fds[1], F_SETPIPE_SZ, kPipeCapacity);
  std::thread thread;
  try {
    thread = std::thread([read_fd = pipe_fds[0], thread_fd, sink = std::move(sink)] {
      run_stderr_tee(read_fd, thread_fd, sink);
    });
  } catch (const std::system_error& failure) {
    close_fd(pipe_fds[0]);
    close_fd(pipe_fds[1]);
    close_fd(saved_fd);
    close_fd(thread_fd);
    release_target();
    return std::unexpected(failure.code());
  }
  int replaced = -1;
  do {
    replaced = ::dup2(pipe_fds[1], target_fd);
  } while (replaced < 0 && (errno == EINTR || errno == EBUSY));
  if (replaced < 0) {
    const std::error_code error = last_error();
    close_fd(pipe_fds[1]); // the thread sees the end of the pipe and ends
    thread.join();
    close_fd(saved_fd);
    release_target();
    return std::unexpected(error);
  }
  // From here the pipe's only write end is `target_fd`.
  close_fd(pipe_fds[1]);
  return StderrTee(target_fd, saved_fd, std::move(thread));
}

StderrTee::StderrTee(StderrTee&& other) noexcept
    : target_fd_(std::exchange(other.target_fd_, -1)),
      saved_fd_(std::exchange(other.saved_fd_, -1)), thread_(std::move(other.thread_)) {}

StderrTee::~StderrTee() {
  if (thread_.joinable()) {
    thread_.detach();
  }
  close_fd(saved_fd_);
}

void StderrTee::stop() {
  if (!thread_.joinable()) {
    return;
  }
  // Lines still held for a later write go through the pipe while it is in place.
  flush_later_lines();
  // Replacing `target_fd` closes the pipe's last write end, so the thread reads what is
  // left and ends.
  int restored = -1;
  if (saved_fd_ >= 0) {
    do {
      restored = ::dup2(saved_fd_, target_fd_);
    } while (restored < 0 && (errno == EINTR || errno == EBUSY));
  }
  if (restored < 0) {
    ::close(target_fd_);
  }
  close_fd(std::exchange(saved_fd_, -1));
  thread_.join();
}

void install_stderr_tee() {
  auto tee = StderrTee::start(STDERR_FILENO, diagnostic_log_sink());
  if (!tee) {
    DiagnosticLine("KESTRUM_DIAGNOSTIC_LOG_DEGRADED")
        .field("stage", "tee-stderr")
        .field("error", tee.error().message())
        .emit();
    return;
  }
  std::lock_guard lock(slot_mutex);
  slot.reset(); // a tee already there is dropped without being stopped
  slot.emplace(std::move(*tee));
}

void stop_stderr_tee() {
  std::unique_lock lock(slot_mutex);
  if (!slot) {
    return;
  }
  StderrTee taken(std::move(*slot));
  slot.reset();
  lock.unlock();
  taken.stop();
}

} // namespace kestrum

#include "startup/resident_output_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "async/thread_name.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {
namespace {

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return; // the original stream is gone; the ring still keeps the lines
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

} // namespace

void ResidentLineRing::keep(std::string_view line) {
  auto text = encoding::decode_utf8_lossy(line);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) {
    text.pop_back();
  }
  if (lines_.size() == kLines) {
    lines_.pop_front();
  }
  lines_.push_back(std::move(text));
}

void ResidentLineRing::push(std::string_view bytes) {
  for (auto feed = bytes.find('\n'); feed != std::string_view::npos; feed = bytes.find('\n')) {
    partial_.append(bytes.substr(0, feed));
    keep(partial_);
    partial_.clear();
    bytes.remove_prefix(feed + 1);
  }
  partial_.append(bytes);
}

void ResidentLineRing::close() {
  if (!partial_.empty()) {
    keep(partial_);
    partial_.clear();
  }
}

std::unique_ptr<ResidentOutputCapture> ResidentOutputCapture::start() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    return nullptr;
  }
  std::unique_ptr<ResidentOutputCapture> capture(new ResidentOutputCapture());
  capture->original_out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  capture->original_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  capture->write_end_ = ends[1];
  const int read_end = ends[0];
  const int forward_to = capture->original_err_;
  try {
    capture->reader_ = std::thread([capture = capture.get(), read_end, forward_to] {
      set_current_thread_name("kestrum-resident-output");
      std::array<char, 8192> buffer{};
      for (;;) {
        const auto got = ::read(read_end, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
          continue;
        }
        if (got <= 0) {
          break;
        }
        if (forward_to >= 0) {
          write_all(forward_to, buffer.data(), static_cast<std::size_t>(got));
        }
        const std::lock_guard lock(capture->ring_mutex_);
        capture->ring_.push(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      }
      ::close(read_end);
      const std::lock_guard lock(capture->ring_mutex_);
      capture->ring_.close();
    });
  } catch (const std::system_error&) {
    ::close(read_end);
    ::close(ends[1]);
    return nullptr;
  }
  std::fflush(stdout);
  ::dup2(ends[1], STDOUT_FILENO);
  ::dup2(ends[1], STDERR_FILENO);
  return capture;
}

std::vector<std::string> ResidentOutputCapture::finish() {
  if (finished_) {
    return {};
  }
  finished_ = true;
  std::fflush(stdout);
  // Giving both descriptors back and closing the last write end lets the reader see the
  // end of the pipe once it has forwarded everything written before.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(original_out_ >= 0 ? original_out_ : null_fd, STDOUT_FILENO);
  ::dup2(original_err_ >= 0 ? original_err_ : null_fd, STDERR_FILENO);
  if (null_fd >= 0) {
    ::close(null_fd);
  }
  ::close(write_end_);
  write_end_ = -1;
  if (reader_.joinable()) {
    reader_.join();
  }
  const std::lock_guard lock(ring_mutex_);
  return ring_.lines();
}

ResidentOutputCapture::~ResidentOutputCapture() {
  (void)finish();
  for (const int fd : {original_out_, original_err_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

} // namespace kestrum

#include "startup/resident_output_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <system_error>

#include "async/thread_name.hpp"

namespace kestrum {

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
    capture->reader_ = std::thread([lines = capture->lines_, read_end, forward_to] {
      set_current_thread_name("kestrum-resident-output");
      read_resident_output(lines, read_end, forward_to);
    });
  } catch (const std::system_error&) {
    ::close(read_end);
    ::close(ends[1]);
    capture->write_end_ = -1;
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
  if (write_end_ >= 0) {
    ::close(write_end_);
    write_end_ = -1;
  }
  if (reader_.joinable()) {
    reader_.join();
  }
  return lines_->lines();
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

#include "startup/resident_output.hpp"

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "core/text_trim.hpp"
#include "encoding/utf8.hpp"
#include "platform/fd_write.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kReadBufferBytes = 8192;

void store_line(ResidentOutputBuffer& buffer, std::string_view bytes) {
  if (bytes.ends_with('\n')) {
    bytes.remove_suffix(1);
  }
  const std::string text = encoding::decode_utf8_lossy(bytes);
  buffer.append(std::string(trim_end_white_space(text)));
}

} // namespace

void ResidentOutputBuffer::append(std::string line) {
  const std::lock_guard lock(guard_);
  if (broken_ || capacity_ == 0) {
    return;
  }
  try {
    if (lines_.size() >= capacity_) {
      lines_.pop_front();
    }
    lines_.push_back(std::move(line));
  } catch (...) {
    broken_ = true;
  }
}

std::vector<std::string> ResidentOutputBuffer::lines() const {
  const std::lock_guard lock(guard_);
  return {lines_.begin(), lines_.end()};
}

void read_resident_output(std::shared_ptr<ResidentOutputBuffer> buffer, int fd, int forward_fd) {
  std::array<char, kReadBufferBytes> chunk{};
  std::string line; // the unfinished line, which may outgrow the read buffer
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      break; // the unfinished line goes with the error
    }
    if (got == 0) {
      if (!line.empty()) {
        store_line(*buffer, line);
      }
      break;
    }
    std::string_view rest(chunk.data(), static_cast<std::size_t>(got));
    if (forward_fd >= 0) {
      // A stream that is gone loses the bytes; the buffer still keeps the lines.
      write_all_to_fd(forward_fd, rest);
    }
    for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
      line.append(rest.substr(0, end + 1));
      store_line(*buffer, line);
      line.clear();
      rest.remove_prefix(end + 1);
    }
    line.append(rest);
  }
  ::close(fd);
}

} // namespace kestrum

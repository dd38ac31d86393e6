/*
 * Loops over write(2) until the buffer is empty; the quiet variant runs the same loop and drops
 * its result.
 */
#include "platform/fd_write.hpp"

#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace kestrum {

std::expected<void, std::error_code> try_write_all_to_fd(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    // After a partial write the next call starts at the first byte not yet taken; empty input
    // makes no call at all.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void write_all_to_fd(int fd, std::string_view bytes) noexcept {
  (void)try_write_all_to_fd(fd, bytes);
}

} // namespace kestrum

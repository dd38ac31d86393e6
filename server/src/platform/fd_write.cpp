#include "platform/fd_write.hpp"

#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace kestrum {

void write_all_to_fd(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (n == 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace kestrum

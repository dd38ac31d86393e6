#include "async/thread_name.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <pthread.h>

namespace kestrum {

void set_current_thread_name(std::string_view name) noexcept {
  // 15 bytes and the terminating NUL: the limit of the Linux task name.
  std::array<char, 16> buffer{};
  const std::size_t length = std::min(name.size(), buffer.size() - 1);
  std::memcpy(buffer.data(), name.data(), length);
  (void)pthread_setname_np(pthread_self(), buffer.data());
}

} // namespace kestrum

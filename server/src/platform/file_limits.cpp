/*
 * Adjusts the process's open-file limit and the size of its descriptor table through getrlimit,
 * setrlimit and fcntl. The two steps are separate calls, and their order matters: the reservation
 * is cut to the soft limit in force, so the limit has to be raised first for a large reservation
 * to take full effect.
 */
#include "platform/file_limits.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kestrum {
namespace {

// The kernel's ceiling for one process's descriptors; none when it cannot be read.
std::uint64_t kernel_open_file_ceiling(std::uint64_t fallback) {
  std::ifstream file("/proc/sys/fs/nr_open");
  std::uint64_t value = 0;
  if (file >> value && value > 0) {
    return value;
  }
  return fallback;
}

} // namespace

std::string error_text(const FileLimitError& error) {
  switch (error.kind) {
  case FileLimitError::Kind::ReadFailed:
    return "cannot read the open-file limit: " + error.os_error.message();
  case FileLimitError::Kind::RaiseFailed:
    return "cannot raise the open-file limit: " + error.os_error.message();
  }
  return "cannot raise the open-file limit";
}

std::string error_debug(const FileLimitError& error) {
  const char* name = error.kind == FileLimitError::Kind::ReadFailed ? "ReadFailed" : "RaiseFailed";
  return fmt::format("{}({})", name, error.os_error.value());
}

std::expected<std::uint64_t, FileLimitError> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(
        FileLimitError{FileLimitError::Kind::ReadFailed, std::error_code(errno, std::generic_category())});
  }
  if (limit.rlim_cur == RLIM_INFINITY) {
    return static_cast<std::uint64_t>(limit.rlim_cur);
  }
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    // When the kernel's figure cannot be read, the fallback is the current soft limit: the target
    // then equals it and the next check returns without a change.
    target = static_cast<rlim_t>(kernel_open_file_ceiling(limit.rlim_cur));
  }
  if (limit.rlim_cur >= target) {
    return static_cast<std::uint64_t>(limit.rlim_cur);
  }
  // Only the soft limit changes. The hard limit goes back as it was read, which needs no
  // privilege.
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(
        FileLimitError{FileLimitError::Kind::RaiseFailed, std::error_code(errno, std::generic_category())});
  }
  return static_cast<std::uint64_t>(target);
}

std::expected<void, std::error_code> reserve_descriptor_table(std::uint64_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  // F_DUPFD refuses a lower bound at or above the soft limit: with a limit of 1024, a count of
  // 5000 becomes 1024 and the duplicate is asked for at 1023 or above.
  if (limit.rlim_cur != RLIM_INFINITY && count > limit.rlim_cur) {
    count = limit.rlim_cur;
  }
  // Without this return, count - 1 below would wrap to the largest unsigned value.
  if (count == 0) {
    return {};
  }
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  // The lowest free descriptor at or above count - 1: the table grows to cover it (if it
  // does not already), and the descriptor goes again at once.
  const int highest = ::fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(std::min<std::uint64_t>(
                                                          count - 1, INT_MAX)));
  // Saved at once, since closing the probe may overwrite errno.
  const int error = errno;
  ::close(probe);
  if (highest < 0) {
    return std::unexpected(std::error_code(error, std::generic_category()));
  }
  ::close(highest);
  return {};
}

} // namespace kestrum

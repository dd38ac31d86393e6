#include "platform/process_image.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

extern char** environ; // NOLINT: the process environment, handed to the new image

namespace kestrum {
namespace {

// Marks every descriptor above 2 close-on-exec, so execve closes them all at once. On
// kernels without CLOSE_RANGE_CLOEXEC (before 5.11) the open descriptors are read from
// /proc/self/fd instead.
void close_on_exec_above_standard_streams() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    return;
  }
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd > INT_MAX || fd == own) {
      continue;
    }
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) {
      (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::closedir(listing);
}

} // namespace

std::error_code replace_process_image(const std::string& executable,
                                       const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  // What the old image buffered would otherwise vanish with it.
  (void)std::fflush(nullptr);
  close_on_exec_above_standard_streams();
  ::execve(executable.c_str(), argv.data(), environ);
  return {errno, std::system_category()};
}

std::error_code process_image_startable(const std::string& executable) {
  if (::access(executable.c_str(), X_OK) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

} // namespace kestrum

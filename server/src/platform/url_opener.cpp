/*
 * Checks for a desktop session, spawns the opener and leaves a detached thread to collect its exit
 * status. Success means only that the program was started.
 */
#include "platform/url_opener.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ; // NOLINT: the process environment, handed to the child

namespace kestrum {

std::expected<void, std::string> open_url_in_browser(std::string_view url) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return std::unexpected(std::string("no desktop session (DISPLAY and WAYLAND_DISPLAY unset)"));
  }
  std::string program = "xdg-open";
  std::string argument(url);
  // argv takes pointers to writable characters, hence the local string copies.
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  // posix_spawnp returns the error number itself instead of setting errno.
  const int failed = ::posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ);
  if (failed != 0) {
    return std::unexpected(std::system_category().message(failed));
  }
  // An ended child stays a zombie until it is waited for. The pid is captured by value because the
  // thread outlives this call.
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

} // namespace kestrum

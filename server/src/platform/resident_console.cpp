/*
 * Asks isatty about each standard stream; a closed one also counts as no terminal.
 */
#include "platform/resident_console.hpp"

#include <unistd.h>

namespace kestrum {

bool alone_on_console() noexcept {
  return ::isatty(STDIN_FILENO) == 0 && ::isatty(STDOUT_FILENO) == 0 && ::isatty(STDERR_FILENO) == 0;
}

} // namespace kestrum

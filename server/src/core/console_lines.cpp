#include "core/console_lines.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

#include <unistd.h>

namespace kestrum {

void write_error_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return; // nowhere left to report a failing standard error
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void write_output_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

} // namespace kestrum

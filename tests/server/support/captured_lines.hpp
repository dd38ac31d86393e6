#pragma once

// Captures the diagnostic lines written while the object lives, each with its "\n".

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostic_line.hpp"

namespace kestrum::testing {

// How many of `lines` hold `part` anywhere.
inline std::size_t count_lines_with(const std::vector<std::string>& lines, std::string_view part) {
  return static_cast<std::size_t>(std::ranges::count_if(
      lines, [part](const std::string& line) { return line.find(part) != std::string::npos; }));
}

struct CapturedLines {
  // The lines captured so far, each without its "\n".
  [[nodiscard]] std::vector<std::string> without_line_ends() const {
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
      texts.push_back(line.ends_with('\n') ? line.substr(0, line.size() - 1) : line);
    }
    return texts;
  }

  std::vector<std::string> lines;
  ScopedDiagnosticSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
};

} // namespace kestrum::testing

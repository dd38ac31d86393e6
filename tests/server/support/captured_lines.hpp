#pragma once

// Captures the diagnostic lines written while the object lives, each with its "\n".

#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostic_line.hpp"

namespace kestrum::testing {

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

#pragma once

// Captures the diagnostic lines written while the object lives, each with its "\n".

#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostic_line.hpp"

namespace kestrum::testing {

struct CapturedLines {
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
};

} // namespace kestrum::testing

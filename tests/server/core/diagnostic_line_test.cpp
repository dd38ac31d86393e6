#include "core/diagnostic_line.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(DiagnosticLine, FormatsFieldsAndEscapesControlCharacters) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"persistent storage failed", "persistent storage failed"},
      {"a\nKESTRUM_FORGED x=1", "a\\x0aKESTRUM_FORGED x=1"},
      {std::string("\x00\t\x7f", 3), "\\x00\\x09\\x7f"},
      {"\xe3\x81\x82", "\xe3\x81\x82"}, // UTF-8 passes unchanged
      // Plain runs are copied whole between escapes, at either end too; the neighbours
      // of the escaped values pass.
      {"\rrun one\x1frun two\x7f", "\\x0drun one\\x1frun two\\x7f"},
      {"\x1f\x20\x7e\x7f\x80", "\\x1f \x7e\\x7f\x80"},
      {std::string(300, 'v') + "\n" + std::string(40, 'w'),
       std::string(300, 'v') + "\\x0a" + std::string(40, 'w')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DiagnosticLine("KESTRUM_X").field("error", c.value).text(),
              "KESTRUM_X error=" + c.written);
  }
  EXPECT_EQ(DiagnosticLine("KESTRUM_MAIN_CHECKPOINT_DEGRADED")
                .field("stage", "exit")
                .field("busy", 1)
                .field("log", std::int64_t{-3})
                .field("max", std::numeric_limits<std::uint64_t>::max())
                .text(),
            "KESTRUM_MAIN_CHECKPOINT_DEGRADED stage=exit busy=1 log=-3 max=18446744073709551615");
}

TEST(DiagnosticLine, EmitReachesTheInstalledSinkAsOneWholeLine) {
  std::vector<std::string> lines;
  {
    ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
    DiagnosticLine("KESTRUM_A").field("k", "v").emit();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "KESTRUM_A k=v\n");
}

} // namespace
} // namespace kestrum

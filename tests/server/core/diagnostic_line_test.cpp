#include "core/diagnostic_line.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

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

// Without a sink each line goes to standard error with its end of line, in the order
// emitted; read back here through a pipe put in its place.
TEST(DiagnosticLine, EmitWritesWholeLinesToStandardErrorWithoutASink) {
  std::array<int, 2> pipe_ends{};
  ASSERT_EQ(::pipe(pipe_ends.data()), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(pipe_ends[1], STDERR_FILENO), 0);
  const std::string long_value(3000, 'x');
  DiagnosticLine("KESTRUM_A").field("k", "v").emit();
  DiagnosticLine("KESTRUM_B").field("long", long_value).emit();
  DiagnosticLine("").emit();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_ends[1]);
  std::string written;
  std::array<char, 4096> chunk{};
  for (ssize_t n = 0; (n = ::read(pipe_ends[0], chunk.data(), chunk.size())) > 0;) {
    written.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(pipe_ends[0]);
  EXPECT_EQ(written, "KESTRUM_A k=v\nKESTRUM_B long=" + long_value + "\n\n");
}

// Held lines and lines written at once, from two threads, reach the sink in the order
// they were emitted; the flush is asked for once per batch held, and a thread without a
// scheduler writes its later lines at once.
TEST(DiagnosticLine, HeldLinesKeepTheirPlaceAmongLinesWrittenAtOnce) {
  std::vector<std::string> lines;
  ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
  static int scheduled = 0;
  scheduled = 0;
  install_later_line_flush([](void*) { ++scheduled; }, nullptr);
  DiagnosticLine("KESTRUM_A").field("user", "u1").emit_later();
  DiagnosticLine("KESTRUM_B").field("user", "u1").emit_later();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(scheduled, 1);
  // Another thread, with no scheduler: its line waits for nobody, and goes out behind
  // the two held before it.
  std::thread([] { DiagnosticLine("KESTRUM_C").field("user", "u1").emit_later(); }).join();
  DiagnosticLine("KESTRUM_D").field("user", "u1").emit_later();
  EXPECT_EQ(scheduled, 1); // the flush asked for is still to run
  DiagnosticLine("KESTRUM_E").emit();
  flush_later_lines();
  DiagnosticLine("KESTRUM_F").emit_later();
  EXPECT_EQ(scheduled, 2);
  flush_later_lines();
  flush_later_lines(); // nothing held: nothing written
  install_later_line_flush(nullptr, nullptr);
  DiagnosticLine("KESTRUM_G").emit_later();
  EXPECT_EQ(lines, (std::vector<std::string>{"KESTRUM_A user=u1\n", "KESTRUM_B user=u1\n",
                                             "KESTRUM_C user=u1\n", "KESTRUM_D user=u1\n",
                                             "KESTRUM_E\n", "KESTRUM_F\n", "KESTRUM_G\n"}));
}

} // namespace
} // namespace kestrum

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"

namespace kestrum::e2e {
namespace {

TEST(CommandLine, VersionAndNotYetServing) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  const Case cases[] = {
      {{"--version"}, 0, "KESTRUM Server 1.3.20 (Kestrum project)\n"},
      {{"serve"}, 1, ""},
      {{"--version", "extra"}, 1, ""},
  };
  const auto scratch = fresh_scratch("command-line");
  for (const auto& c : cases) {
    const auto result = run_to_end(kestrum_binary(), c.args, scratch);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(result.out, c.out) << c.args[0];
  }
}

} // namespace
} // namespace kestrum::e2e

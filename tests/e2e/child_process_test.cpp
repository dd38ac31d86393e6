// The harness's own promise: waiting for a child that never ends fails at a deadline
// instead of holding the suite until the runner's limit.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcessWait, AChildThatDoesNotEndIsKilledAtTheDeadlineAndSaysSo) {
  const auto scratch = fresh_scratch("child-wait-deadline");
  std::filesystem::create_directories(scratch / "quick");
  std::filesystem::create_directories(scratch / "stuck");
  ChildProcess quick("/bin/sh", {"-c", "echo done >&2; exit 3"}, scratch / "quick");
  const ProcessResult ended = quick.wait(10s);
  EXPECT_EQ(ended.exit_code, 3);
  EXPECT_EQ(ended.err, "done\n");

  ChildProcess stuck("/bin/sh", {"-c", "echo started >&2; exec sleep 600"}, scratch / "stuck");
  const auto before = std::chrono::steady_clock::now();
  const ProcessResult killed = stuck.wait(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_TRUE(killed.err.starts_with("started\n")) << killed.err;
  EXPECT_NE(killed.err.find("was killed"), std::string::npos) << killed.err;
}

} // namespace
} // namespace kestrum::e2e

/*
 * Checks the reboot path in two halves, so that no test restarts the host. reboot_host runs
 * against a FakeLauncher that records the command and answers a chosen result, which shows how
 * launch results become RebootError values and texts. The system launcher is then run for real,
 * with short shell commands in place of the reboot.
 */
#include "platform/host_reboot.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using namespace std::string_literals;

// Records what would have been started and answers a fixed result.
class FakeLauncher final : public CommandLauncher {
public:
  explicit FakeLauncher(std::expected<int, std::error_code> result) : result_(result) {}

  std::expected<int, std::error_code> run(std::string_view program,
                                          std::span<const std::string_view> arguments) override {
    // Copies into owned strings, because the views need not outlive the call while the record is
    // read after it.
    std::vector<std::string> call{std::string(program)};
    for (const auto argument : arguments) {
      call.emplace_back(argument);
    }
    calls.push_back(std::move(call));
    return result_;
  }

  std::vector<std::vector<std::string>> calls;

private:
  std::expected<int, std::error_code> result_;
};

TEST(HostReboot, RunsTheRebootCommandOnceAndMapsItsOutcome) {
  const auto enoent = std::error_code(ENOENT, std::generic_category());
  struct Case {
    std::expected<int, std::error_code> launched;
    std::expected<void, RebootError> expected;
    std::string text;
  };
  // A launch result has three outcomes: status 0 is success, another status becomes exited_with,
  // and an error code becomes launch_failed with the system's message in its text.
  const Case cases[] = {
      {0, {}, ""},
      {1, std::unexpected(RebootError::exited_with(1)), "reboot command exited with 1"},
      {143, std::unexpected(RebootError::exited_with(143)), "reboot command exited with 143"},
      {std::unexpected(enoent), std::unexpected(RebootError::launch_failed(enoent)),
       "failed to spawn reboot command: " + enoent.message()},
  };
  for (const auto& c : cases) {
    FakeLauncher launcher(c.launched);
    const auto result = reboot_host(launcher);
    EXPECT_EQ(result, c.expected);
    if (!result) {
      EXPECT_EQ(error_text(result.error()), c.text);
    }
    // One call even after a failure, so nothing is retried. The assertion also guards the index
    // below.
    ASSERT_EQ(launcher.calls.size(), 1U);
    EXPECT_EQ(launcher.calls[0], (std::vector<std::string>{"/sbin/shutdown", "-r", "now"}));
  }
}

// The system launcher itself, with harmless programs.
TEST(SystemCommandLauncher, ReportsExitStatusSignalsAndLaunchFailures) {
  struct Case {
    std::string_view program;
    std::vector<std::string_view> arguments;
    std::expected<int, std::error_code> expected;
  };
  // A program ended by a signal reports 128 plus the signal number, as shells do: SIGTERM is 15,
  // which gives 143, the status used in the reboot cases above.
  const Case cases[] = {
      {"/bin/sh", {"-c", "exit 0"}, 0},
      {"/bin/sh", {"-c", "exit 7"}, 7},
      {"/bin/sh", {"-c", "kill -TERM $$"}, 128 + 15},
      // Arguments reach the program as they are: no shell splits or expands them.
      {"/bin/sh", {"-c", "test \"$1\" = 'a b;$HOME'", "sh", "a b;$HOME"}, 0},
      {"/nonexistent/program",
       {},
       std::unexpected(std::error_code(ENOENT, std::generic_category()))},
      // Never looked up on PATH.
      {"sh", {"-c", "exit 0"}, std::unexpected(std::error_code(ENOENT, std::generic_category()))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system_command_launcher().run(c.program, c.arguments), c.expected)
        << c.program << " " << (c.arguments.empty() ? "" : c.arguments.back());
  }
}

} // namespace
} // namespace kestrum

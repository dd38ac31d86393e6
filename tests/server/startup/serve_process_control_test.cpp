// The served server's reboot goes through its command launcher (a fake here: nothing
// reboots), whatever the command answers; its restart goes through the restart hook.

#include "startup/serve_process_control.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "async/shutdown_watch.hpp"
#include "core/diagnostic_line.hpp"
#include "startup/restart_exit.hpp"
#include "startup/restart_hook.hpp"

namespace kestrum {
namespace {

class RecordingLauncher final : public CommandLauncher {
public:
  std::expected<int, std::error_code> result = 0;
  std::vector<std::vector<std::string>> calls;

  std::expected<int, std::error_code> run(std::string_view program,
                                          std::span<const std::string_view> arguments) override {
    std::vector<std::string> call{std::string(program)};
    for (const std::string_view argument : arguments) {
      call.emplace_back(argument);
    }
    calls.push_back(std::move(call));
    return result;
  }
};

TEST(ServeProcessControl, ARebootRunsTheRebootCommandThroughTheLauncher) {
  RecordingLauncher launcher;
  ServeProcessControl control(launcher, nullptr);
  std::string lines;
  {
    const ScopedDiagnosticSink sink([&](std::string_view line) { lines += line; });
    control.reboot(std::nullopt);
    launcher.result = 1; // a failing command is logged; the server goes on
    control.reboot(std::nullopt);
    const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
    launcher.result = std::unexpected(missing);
    control.reboot(std::nullopt);
    EXPECT_EQ(lines, "KESTRUM_FORCED_REBOOT_DEGRADED trigger-failed error=reboot command exited "
                     "with 1\n"
                     "KESTRUM_FORCED_REBOOT_DEGRADED trigger-failed error=failed to spawn reboot "
                     "command: " +
                         missing.message() + "\n");
  }
  const std::vector<std::string> reboot{"/sbin/shutdown", "-r", "now"};
  EXPECT_EQ(launcher.calls, (std::vector<std::vector<std::string>>{reboot, reboot, reboot}));
}

// The operators' restart commands end the server the same way the administration page
// does: the plan is recorded and the ordered shutdown is asked for; nothing exits here.
TEST(ServeProcessControl, ARestartRecordsItsPlanAndAsksForTheOrderedShutdown) {
  RecordingLauncher launcher;
  const auto unavailable = ServeProcessControl(launcher, nullptr).restart(std::nullopt);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error(), "restart unavailable");

  const auto shutdown = make_shutdown_watch();
  const RestartHook hook = make_restart_hook(shutdown);
  ServeProcessControl control(launcher, hook.action);
  ASSERT_TRUE(control.restart(std::nullopt).has_value());
  EXPECT_TRUE(shutdown->get());
  EXPECT_EQ(hook.started->load(), 1u);
  EXPECT_TRUE(recorded_restart_plan().has_value());
  EXPECT_TRUE(launcher.calls.empty());
}

} // namespace
} // namespace kestrum

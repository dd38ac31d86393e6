#include "startup/restart_exit.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// The cell is process-wide and never cleared, so each use runs in a child process.
[[noreturn]] void exercise_exit_code_cell() {
  const bool ok = set_restart_exit_code(75) == 0 && set_restart_exit_code(75) == 0 &&
                  set_restart_exit_code(80) == 75 && restart_exit_code() == 75;
  std::_Exit(ok ? 0 : 1);
}

[[noreturn]] void plan_delegated_restart() {
  (void)set_restart_exit_code(75);
  auto plan = restart_process();
  const bool ok = plan && *plan == RestartPlan{75, std::nullopt};
  std::_Exit(ok ? 0 : 1);
}

TEST(RestartExitDeathTest, ExitCodeCellKeepsItsFirstCode) {
  EXPECT_EXIT(exercise_exit_code_cell(), ::testing::ExitedWithCode(0), "");
}

TEST(RestartExitDeathTest, WithAnExitCodeTheRestartIsDelegated) {
  EXPECT_EXIT(plan_delegated_restart(), ::testing::ExitedWithCode(0),
              "KESTRUM_SELF_RESTART_DELEGATED exit_code=75\n");
}

TEST(RestartExitTest, WithoutAnExitCodeTheSameProgramIsPlannedWithTheSameArguments) {
  auto plan = restart_process();
  ASSERT_TRUE(plan.has_value()) << error_debug(plan.error());
  EXPECT_EQ(plan->exit_code, 0);
  ASSERT_TRUE(plan->replacement.has_value());
  EXPECT_EQ(plan->replacement->executable, "/proc/self/exe");
  const std::vector<std::string>& arguments = plan->replacement->arguments;
  ASSERT_FALSE(arguments.empty());
  EXPECT_EQ(std::filesystem::canonical("/proc/self/exe"),
            std::filesystem::canonical(arguments[0]).lexically_normal())
      << arguments[0];
}

TEST(RestartExitTest, ErrorTexts) {
  RestartError missing;
  missing.kind = RestartError::Kind::ExecutablePathUnavailable;
  EXPECT_EQ(error_text(missing), "current executable path is unavailable");
  EXPECT_EQ(error_debug(missing), "ExecutablePathUnavailable");

  const RestartError failed{RestartError::Kind::StartFailed, std::make_error_code(std::errc::permission_denied)};
  EXPECT_EQ(error_text(failed), "failed to spawn new process: Permission denied");
  EXPECT_EQ(error_debug(failed), "StartFailed(Permission denied)");
}

// Ends the process as the program's entry does once a recorded restart plan is finished.
[[noreturn]] void finish_with_image(ReplacementImage image) {
  std::_Exit(finish_restart_plan(RestartPlan{0, std::move(image)}));
}

// The restart stays in this process: the shell that replaces the test's child finds its
// own process id to be the one the child had (platform/process_image_test.cpp checks
// what else passes to the new image).
TEST(RestartExitDeathTest, SelfRestartRunsTheNewImageInThisProcess) {
  // The statement runs in the child, so the process id is the child's.
  EXPECT_EXIT(finish_with_image({"/bin/sh",
                                 {"sh", "-c", R"(test "$$" = "$1" && echo "same process" >&2)", "sh",
                                  std::to_string(::getpid())}}),
              ::testing::ExitedWithCode(0), "same process\n");
}

TEST(RestartExitDeathTest, AnImageThatCannotStartEndsWithOne) {
  EXPECT_EXIT(finish_with_image({"/nonexistent/kestrum", {"kestrum"}}), ::testing::ExitedWithCode(1),
              "failed to spawn new process: No such file or directory\n");
}

} // namespace
} // namespace kestrum

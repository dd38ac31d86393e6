#include "startup/restart_exit.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"

#include "core/diagnostic_line.hpp"
#include "observability/diagnostic_log.hpp"
#include "persistence/sqlite.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/file_contents.hpp"
#include "startup/stderr_tee.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::read_file;

bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  return std::filesystem::exists(path);
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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

  auto failed = spawn_replacement_process({"/nonexistent/kestrum", {"kestrum", "serve"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(error_text(failed.error()), "failed to spawn new process: No such file or directory");
}

// The replacement must not inherit the old process's descriptors: a copy of the
// data-root lock descriptor would hold the lock against the replacement itself.
TEST(RestartExitTest, ReplacementGetsOnlyTheStandardDescriptors) {
  testing::ScratchDir scratch;
  const int inheritable = ::open(scratch.file("lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(inheritable, 0);
  const int high = ::dup2(inheritable, 57);
  ::close(inheritable);
  ASSERT_EQ(high, 57);
  const std::string report = scratch.file("report").string();
  auto pid = spawn_replacement_process(
      {"/bin/sh",
       {"sh", "-c", "if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo clean; fi > \"$1\"",
        "sh", report}});
  ::close(high);
  ASSERT_TRUE(pid.has_value()) << error_text(pid.error());
  EXPECT_EQ(wait_exit_code(*pid), 0);
  EXPECT_EQ(read_file(report), "clean\n");
}

// Ends the process as the serve command does once a recorded restart plan is finished.
[[noreturn]] void exit_with_replacement(ReplacementProcess replacement) {
  std::_Exit(finish_restart_plan(RestartPlan{0, std::move(replacement)}));
}

TEST(RestartExitDeathTest, SelfRestartStartsTheReplacementJustBeforeEndingWithZero) {
  testing::ScratchDir scratch;
  const std::filesystem::path marker = scratch.file("replacement-ran");
  const ReplacementProcess replacement{"/bin/sh",
                                       {"sh", "-c", "echo ran > \"$1\"", "sh", marker.string()}};
  EXPECT_EXIT(exit_with_replacement(replacement), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(wait_for_file(marker));
}

TEST(RestartExitDeathTest, AReplacementThatCannotStartEndsWithOne) {
  const ReplacementProcess missing{"/nonexistent/kestrum", {"kestrum"}};
  EXPECT_EXIT(exit_with_replacement(missing), ::testing::ExitedWithCode(1),
              "failed to spawn new process: No such file or directory\n");
}

} // namespace
} // namespace kestrum

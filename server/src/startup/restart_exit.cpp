#include "startup/restart_exit.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include <csignal>
#include <spawn.h>
#include <unistd.h>

#include "core/diagnostic_line.hpp"

extern char** environ;

namespace kestrum {
namespace {

// 0 while empty; otherwise the code (1 to 255).
std::atomic<std::uint8_t> exit_code_cell{0};

RestartError path_unavailable() {
  RestartError error;
  error.kind = RestartError::Kind::ExecutablePathUnavailable;
  return error;
}

RestartError spawn_failed(int code) {
  RestartError error;
  error.kind = RestartError::Kind::SpawnFailed;
  error.os_error = std::error_code(code, std::system_category());
  return error;
}

// The argument vector this process was started with: the NUL-separated words of
// /proc/self/cmdline.
std::optional<std::vector<std::string>> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (text.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    arguments.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return arguments;
}

} // namespace

std::uint8_t set_restart_exit_code(std::uint8_t code) noexcept {
  std::uint8_t held = 0;
  if (exit_code_cell.compare_exchange_strong(held, code) || held == code) {
    return 0;
  }
  return held;
}

std::optional<std::uint8_t> restart_exit_code() noexcept {
  const std::uint8_t code = exit_code_cell.load();
  if (code == 0) {
    return std::nullopt;
  }
  return code;
}

std::string error_text(const RestartError& error) {
  switch (error.kind) {
  case RestartError::Kind::ExecutablePathUnavailable:
    return "current executable path is unavailable";
  case RestartError::Kind::SpawnFailed:
    return "failed to spawn new process: " + error.os_error.message();
  }
  return "restart failed";
}

std::string error_debug(const RestartError& error) {
  switch (error.kind) {
  case RestartError::Kind::ExecutablePathUnavailable:
    return "ExecutablePathUnavailable";
  case RestartError::Kind::SpawnFailed:
    return "SpawnFailed(" + error.os_error.message() + ")";
  }
  return "RestartError(?)";
}

std::expected<RestartPlan, RestartError> restart_process() {
  if (const std::optional<std::uint8_t> code = restart_exit_code()) {
    DiagnosticLine("KESTRUM_SELF_RESTART_DELEGATED").field("exit_code", *code).emit();
    return RestartPlan{*code, std::nullopt};
  }
  std::error_code error;
  (void)std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::unexpected(path_unavailable());
  }
  std::optional<std::vector<std::string>> arguments = own_arguments();
  if (!arguments) {
    return std::unexpected(path_unavailable());
  }
  return RestartPlan{0, ReplacementProcess{"/proc/self/exe", std::move(*arguments)}};
}

namespace {

std::mutex recorded_plan_mutex;
std::optional<RestartPlan> recorded_plan;

} // namespace

bool record_restart_plan(RestartPlan plan) {
  std::lock_guard lock(recorded_plan_mutex);
  if (recorded_plan) {
    return false;
  }
  recorded_plan = std::move(plan);
  return true;
}

std::optional<RestartPlan> recorded_restart_plan() {
  std::lock_guard lock(recorded_plan_mutex);
  return recorded_plan;
}

int finish_restart_plan(const RestartPlan& plan) {
  if (plan.replacement) {
    if (auto started = spawn_replacement_process(*plan.replacement); !started) {
      DiagnosticLine(error_text(started.error())).emit();
      return 1;
    }
  }
  return plan.exit_code;
}

std::expected<pid_t, RestartError> spawn_replacement_process(const ReplacementProcess& process) {
  std::vector<char*> argv;
  argv.reserve(process.arguments.size() + 1);
  for (const std::string& argument : process.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (const int failed = posix_spawn_file_actions_init(&actions); failed != 0) {
    return std::unexpected(spawn_failed(failed));
  }
  if (const int failed = posix_spawnattr_init(&attributes); failed != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(spawn_failed(failed));
  }
  // Only the standard streams pass to the replacement: an inherited copy of the
  // data-root lock descriptor would keep the lock held against the replacement itself.
  int failed = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  if (failed == 0) {
    failed = posix_spawnattr_setsigdefault(&attributes, &all_signals);
  }
  if (failed == 0) {
    failed = posix_spawnattr_setsigmask(&attributes, &no_signals);
  }
  if (failed == 0) {
    failed = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = -1;
  if (failed == 0) {
    failed =
        posix_spawn(&pid, process.executable.c_str(), &actions, &attributes, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    return std::unexpected(spawn_failed(failed));
  }
  return pid;
}

} // namespace kestrum

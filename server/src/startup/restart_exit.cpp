#include "startup/restart_exit.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "platform/process_image.hpp"

namespace kestrum {
namespace {

// The running program, as the kernel keeps it (also when its file was replaced).
constexpr const char* kOwnImage = "/proc/self/exe";

// 0 while empty; otherwise the code (1 to 255).
std::atomic<std::uint8_t> exit_code_cell{0};

RestartError path_unavailable() {
  RestartError error;
  error.kind = RestartError::Kind::ExecutablePathUnavailable;
  return error;
}

RestartError start_failed(std::error_code os_error) {
  RestartError error;
  error.kind = RestartError::Kind::StartFailed;
  error.os_error = os_error;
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
  case RestartError::Kind::StartFailed:
    return "failed to spawn new process: " + error.os_error.message();
  }
  return "restart failed";
}

std::string error_debug(const RestartError& error) {
  switch (error.kind) {
  case RestartError::Kind::ExecutablePathUnavailable:
    return "ExecutablePathUnavailable";
  case RestartError::Kind::StartFailed:
    return "StartFailed(" + error.os_error.message() + ")";
  }
  return "RestartError(?)";
}

std::expected<RestartPlan, RestartError> restart_process() {
  if (const std::optional<std::uint8_t> code = restart_exit_code()) {
    DiagnosticLine("KESTRUM_SELF_RESTART_DELEGATED").field("exit_code", *code).emit();
    return RestartPlan{*code, std::nullopt};
  }
  std::error_code error;
  (void)std::filesystem::read_symlink(kOwnImage, error);
  if (error) {
    return std::unexpected(path_unavailable());
  }
  std::optional<std::vector<std::string>> arguments = own_arguments();
  if (!arguments) {
    return std::unexpected(path_unavailable());
  }
  // The new image starts only after the ordered stop; an image that cannot start then
  // would end the server, so that is found out first, while it still serves.
  if (const std::error_code unstartable = process_image_startable(kOwnImage); unstartable) {
    return std::unexpected(start_failed(unstartable));
  }
  return RestartPlan{0, ReplacementImage{kOwnImage, std::move(*arguments)}};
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
  if (!plan.replacement) {
    return plan.exit_code;
  }
  const std::error_code failed =
      replace_process_image(plan.replacement->executable, plan.replacement->arguments);
  DiagnosticLine(error_text(start_failed(failed))).emit();
  return 1;
}

} // namespace kestrum

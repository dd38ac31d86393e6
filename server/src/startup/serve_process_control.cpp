#include "startup/serve_process_control.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "startup/restart_exit.hpp"

namespace kestrum {

std::expected<void, std::string> ServeProcessControl::restart(std::optional<Database> database) {
  auto started = restart_with_exit_code(std::move(database));
  if (!started) {
    return std::unexpected(error_text(started.error()));
  }
  return {};
}

void ServeProcessControl::reboot(std::optional<Database> database) {
  if (database) {
    checkpoint_main_database(*database, "reboot");
  }
  if (auto rebooted = reboot_host(*launcher_); !rebooted) {
    DiagnosticLine("KESTRUM_REBOOT_DEGRADED").field("error", error_text(rebooted.error())).emit();
  }
}

} // namespace kestrum

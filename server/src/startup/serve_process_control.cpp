/*
 * Carries out restart and reboot requests through the restart hook and the command launcher. A
 * failed restart is returned to the caller, a failed reboot only logged.
 */
#include "startup/serve_process_control.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"

namespace kestrum {

std::expected<void, std::string> ServeProcessControl::restart(std::optional<Database>) {
  // The pointer and the action it holds can each be empty.
  if (!restart_ || !*restart_) {
    return std::unexpected(std::string("restart unavailable"));
  }
  return (*restart_)();
}

void ServeProcessControl::reboot(std::optional<Database> database) {
  if (database) {
    // The checkpoint comes first, as the process may not survive the reboot command for long.
    checkpoint_main_database(*database, "reboot");
  }
  if (auto rebooted = reboot_host(*launcher_); !rebooted) {
    DiagnosticLine("KESTRUM_FORCED_REBOOT_DEGRADED trigger-failed")
        .field("error", error_text(rebooted.error()))
        .emit();
  }
}

} // namespace kestrum

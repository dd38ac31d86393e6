#pragma once

// The process control the served server's sessions use: a restart is the restart exit
// (restart_exit.hpp: the replacement, or the delegated exit code, after the checkpoint),
// a reboot checkpoints the main database and runs the host's reboot command through
// `launcher` (platform/host_reboot.hpp). Thread-safe.

#include <expected>
#include <optional>
#include <string>

#include "platform/host_reboot.hpp"
#include "runtime/process_control.hpp"

namespace kestrum {

class ServeProcessControl final : public ProcessControl {
public:
  // `launcher` must outlive the control (the system launcher lives for the process).
  explicit ServeProcessControl(CommandLauncher& launcher) : launcher_(&launcher) {}

  std::expected<void, std::string> restart(std::optional<Database> database) override;
  // Writes "KESTRUM_REBOOT_DEGRADED" with the command's error when it fails.
  void reboot(std::optional<Database> database) override;

private:
  CommandLauncher* launcher_;
};

} // namespace kestrum

#pragma once

// The process control the served server's sessions use: a restart runs the restart hook
// (restart_hook.hpp: the ordered shutdown, then the new image in place or the delegated exit
// code), a reboot checkpoints the main database and runs the host's reboot command
// through `launcher` (platform/host_reboot.hpp). Thread-safe.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/host_reboot.hpp"
#include "runtime/process_control.hpp"
#include "startup/restart_hook.hpp"

namespace kestrum {

class ServeProcessControl final : public ProcessControl {
public:
  // `launcher` must outlive the control (the system launcher lives for the process).
  // Without a restart action a restart fails with "restart unavailable".
  ServeProcessControl(CommandLauncher& launcher, std::shared_ptr<const RestartAction> restart)
      : launcher_(&launcher), restart_(std::move(restart)) {}

  // The database is checkpointed by the ordered shutdown.
  std::expected<void, std::string> restart(std::optional<Database> database) override;
  // Writes "KESTRUM_FORCED_REBOOT_DEGRADED trigger-failed error=" and the command's error
  // text when it fails.
  void reboot(std::optional<Database> database) override;

private:
  CommandLauncher* launcher_;
  std::shared_ptr<const RestartAction> restart_;
};

} // namespace kestrum

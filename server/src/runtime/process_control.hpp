#pragma once

// ProcessControl: how the session runtime restarts the server process and reboots the
// host (client messages 800, 8104 and 8128). The start-up installs the real one in the
// runtime record's `process_control`; tests install fakes, so no test restarts a process
// or reboots a machine. Without one, a restart is logged as failed and a reboot as
// unavailable.

#include <expected>
#include <optional>
#include <string>

#include "persistence/database/database.hpp"

namespace kestrum {

class ProcessControl {
public:
  virtual ~ProcessControl() = default;
  // Starts the restart: decides it (writing "KESTRUM_SELF_RESTART_DELEGATED exit_code=<n>"
  // when the restart is left to whoever started the server) and starts the background
  // exit that checkpoints `database` and ends the process about half a second later.
  // Returns at once; the display text of the failure when the restart cannot be started
  // (the server then goes on).
  [[nodiscard]] virtual std::expected<void, std::string>
  restart(std::optional<Database> database) = 0;
  // Checkpoints `database` and reboots the host at once. Blocks: call on the
  // blocking-work pool. Logs its own failures.
  virtual void reboot(std::optional<Database> database) = 0;
};

} // namespace kestrum

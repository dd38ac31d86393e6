#pragma once

// The restart action the serve body hands to whatever may restart the server (the
// administration page's restart route, the operators' restart commands): deciding the
// restart (restart_process: the new image in place, or the delegated exit code, which it
// announces with "KESTRUM_SELF_RESTART_DELEGATED exit_code=<n>"), recording its plan
// and asking for the ordered shutdown, after which the program's entry ends the restart
// (restart_exit.hpp, "Restart after the ordered shutdown").

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "async/shutdown_watch.hpp"

namespace kestrum {

using RestartAction = std::function<std::expected<void, std::string>()>;

struct RestartHook {
  // Starts the restart; the display text of the failure ("current executable path is
  // unavailable") when it cannot be decided, and then nothing else happens.
  std::shared_ptr<const RestartAction> action;
  // The restarts the action has started; shared by its callers.
  std::shared_ptr<std::atomic<std::uint64_t>> started;
};

[[nodiscard]] RestartHook make_restart_hook(std::shared_ptr<ShutdownWatch> shutdown);

} // namespace kestrum

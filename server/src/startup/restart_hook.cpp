#include "startup/restart_hook.hpp"

#include <utility>

#include "startup/restart_exit.hpp"

namespace kestrum {

RestartHook make_restart_hook(std::shared_ptr<ShutdownWatch> shutdown) {
  auto started = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto action = std::make_shared<const RestartAction>(
      [shutdown = std::move(shutdown), started]() -> std::expected<void, std::string> {
        auto plan = restart_process();
        if (!plan) {
          return std::unexpected(error_text(plan.error()));
        }
        (void)record_restart_plan(std::move(*plan));
        started->fetch_add(1);
        shutdown->set(true);
        return {};
      });
  return RestartHook{std::move(action), std::move(started)};
}

} // namespace kestrum

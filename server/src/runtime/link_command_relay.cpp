#include "runtime/link_command_relay.hpp"

#include <mutex>
#include <utility>

#include "core/diagnostic_line.hpp"

namespace kestrum {

std::shared_ptr<LinkCommandRelay> link_command_relay(const SessionRuntime& runtime) {
  if (!runtime.link_command_relay) {
    return nullptr;
  }
  const std::lock_guard lock(runtime.link_command_relay->mutex);
  return runtime.link_command_relay->hook.lock();
}

boost::asio::awaitable<void> broadcast_channel_text_to_links(const SessionRuntime& runtime,
                                                             std::uint16_t message_type,
                                                             std::string sender,
                                                             std::string payload) {
  const std::shared_ptr<LinkCommandRelay> relay = link_command_relay(runtime);
  if (!relay || payload.empty()) {
    co_return;
  }
  const std::optional<std::string> failed =
      co_await relay->relay_channel_text(message_type, std::move(sender), std::move(payload));
  if (failed) {
    DiagnosticLine("OPENNAP_CHANNEL_TEXT_LINK_DEGRADED")
        .field("error", *failed)
        .field("message_type", message_type)
        .emit();
  }
}

} // namespace kestrum

/*
 * Passes finished local changes and channel lines on to the linked servers, where a failure must
 * not undo what was already done here. A broadcast takes a strong reference to the relay, ends
 * quietly when there is none, awaits the matching relay call and turns a returned failure name
 * into one diagnostic line. The caller therefore gets no result to act on. An exception from the
 * relay is not caught here and reaches whoever awaits the broadcast.
 */
#include "runtime/link_command_relay.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "persistence/passwords/secret_bytes.hpp"
#include "runtime/hook_slot.hpp"

namespace kestrum {

std::shared_ptr<LinkCommandRelay> link_command_relay(const SessionRuntime& runtime) {
  return installed_hook(runtime.link_command_relay);
}

// An asio awaitable starts only when it is awaited or spawned, and `runtime` is held by reference,
// so the runtime must still exist at that moment. It is not read again once the relay has been
// fetched.
boost::asio::awaitable<void> broadcast_channel_text_to_links(const SessionRuntime& runtime,
                                                             std::uint16_t message_type,
                                                             std::string sender,
                                                             std::string payload) {
  // The local shared pointer keeps the relay alive across the suspension below, even if the link
  // runtime lets go of it meanwhile.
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

boost::asio::awaitable<void> broadcast_privileged_target_to_links(const SessionRuntime& runtime,
                                                                  std::uint16_t message_type,
                                                                  std::string actor,
                                                                  std::string target,
                                                                  std::uint32_t value) {
  const std::shared_ptr<LinkCommandRelay> relay = link_command_relay(runtime);
  if (!relay) {
    co_return;
  }
  const std::optional<std::string> failed = co_await relay->relay_privileged_target(
      message_type, std::move(actor), std::move(target), value);
  // The line carries the failure name alone, so a failed 613 and a failed 625 look the same in it.
  if (failed) {
    DiagnosticLine("OPENNAP_PRIVILEGED_TARGET_LINK_BROADCAST_DEGRADED").field("error", *failed).emit();
  }
}

boost::asio::awaitable<void> broadcast_flooder_to_links(const SessionRuntime& runtime,
                                                        std::string text, std::string user) {
  const std::shared_ptr<LinkCommandRelay> relay = link_command_relay(runtime);
  if (!relay) {
    co_return;
  }
  auto step = relay->relay_flooder(std::move(text), std::move(user));
  // An awaitable is move-only and can be awaited once, hence the std::move on the named `step`.
  const std::optional<std::string> failed = co_await std::move(step);
  if (failed) {
    DiagnosticLine("OPENNAP_FLOODER_LINK_BROADCAST_DEGRADED").field("error", *failed).emit();
  }
}

boost::asio::awaitable<void> broadcast_block_list_to_links(const SessionRuntime& runtime,
                                                           std::vector<std::string> rules) {
  const std::shared_ptr<LinkCommandRelay> relay = link_command_relay(runtime);
  if (!relay) {
    co_return;
  }
  auto step = relay->relay_block_list(std::move(rules));
  const std::optional<std::string> failed = co_await std::move(step);
  if (failed) {
    DiagnosticLine("KESTRUM_FILENAME_BLOCKLIST_LINK_DEGRADED").field("error", *failed).emit();
  }
}

boost::asio::awaitable<void> broadcast_channel_definition_to_links(const SessionRuntime& runtime,
                                                                   std::string channel) {
  const std::shared_ptr<LinkCommandRelay> relay = link_command_relay(runtime);
  if (!relay) {
    co_return;
  }
  // Only the name goes along, not a snapshot of the settings, unlike the block list, whose rules
  // the caller hands over whole.
  auto step = relay->relay_channel_definition(std::move(channel));
  const std::optional<std::string> failed = co_await std::move(step);
  if (failed) {
    DiagnosticLine("KESTRUM_CHANNEL_DEFINITION_LINK_DEGRADED").field("error", *failed).emit();
  }
}

boost::asio::awaitable<void> broadcast_password_change_to_links(std::shared_ptr<LinkCommandRelay> relay,
                                                                std::string user,
                                                                std::string password) {
  if (!relay) {
    // No relay will take the password over, so this coroutine's own copy is cleared before its
    // frame is freed.
    wipe_secret(password);
    co_return;
  }
  const std::optional<std::string> failed =
      co_await relay->relay_password_change(std::move(user), std::move(password));
  if (failed) {
    DiagnosticLine("KESTRUM_PASSWORD_CHANGE_LINK_DEGRADED").field("error", *failed).emit();
  }
}

} // namespace kestrum

/*
 * Passes commands, notices and channel definitions from this server on to the link runtime, and
 * reads the console users known there. A method locks its weak pointer to the runtime first and
 * keeps the strong one in the coroutine frame, so the runtime lives until the awaited call has
 * answered. Answers come in two forms: a bool, or an optional string in which no value means
 * success and text is the error. The install functions put the relays in the session runtime's
 * slots.
 */
#include "links/publish/link_command_relay.hpp"

#include <mutex>
#include <utility>

#include "links/link_broadcast_error.hpp"
#include "links/registry/link_status_notices.hpp"
#include "persistence/passwords/secret_bytes.hpp"
#include "protocol/users/user_mode.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {
namespace {


} // namespace

// With the runtime gone the list is empty, which a caller cannot tell from no console user being
// attached.
boost::asio::awaitable<std::vector<LinkedConsole>> RuntimeLinkCommandRelay::attached_consoles() {
  std::vector<LinkedConsole> consoles;
  const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  if (!runtime) {
    co_return consoles;
  }
  for (NickAttachedPublication& attached : co_await runtime->console_attached_users()) {
    // Copied before the braces below move the nick away: two fields take the same text, and the
    // move may only come last.
    std::string name = attached.nick;
    consoles.push_back(
        LinkedConsole{std::move(name), std::move(attached.host), std::move(attached.nick)});
  }
  co_return consoles;
}

// Just success or failure comes back; the error inside the result is dropped. A runtime that is
// gone answers false for a remote actor too, since that check comes first.
boost::asio::awaitable<bool> RuntimeLinkCommandRelay::relay_user_command(
    std::uint16_t message_type, std::string actor, std::string payload, bool utf8,
    bool remote_actor) {
  const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  if (!runtime) {
    co_return false;
  }
  // Flag 1: counted as relayed, nothing sent.
  const std::uint8_t flag = remote_actor ? 1 : 0;
  const LinkRelayResult relayed = co_await runtime->relay_user_command(
      message_type, std::move(actor), std::move(payload), utf8, flag);
  co_return relayed.has_value();
}

// Also the path of relay_privileged_target and relay_password_change, which only shape the
// arguments, so their failures read the same as the ones here.
boost::asio::awaitable<std::optional<std::string>>
RuntimeLinkCommandRelay::relay_channel_text(std::uint16_t message_type, std::string sender,
                                            std::string payload) {
  const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  if (!runtime) {
    co_return std::string(error_debug(LinkBroadcastError::RuntimeUnavailable));
  }
  const LinkRelayResult relayed =
      co_await runtime->relay_privileged(message_type, std::move(sender), std::move(payload), 0);
  if (!relayed) {
    co_return std::string(error_debug(relayed.error()));
  }
  co_return std::nullopt;
}

// The value follows the target in decimal after one space: target "bob" and value 60 give the
// payload "bob 60". The actor is no part of the payload and is passed beside it.
boost::asio::awaitable<std::optional<std::string>>
RuntimeLinkCommandRelay::relay_privileged_target(std::uint16_t message_type, std::string actor,
                                                 std::string target, std::uint32_t value) {
  std::string payload = std::move(target);
  payload += ' ';
  payload += std::to_string(value);
  co_return co_await relay_channel_text(message_type, std::move(actor), std::move(payload));
}

boost::asio::awaitable<std::optional<std::string>>
RuntimeLinkCommandRelay::relay_password_change(std::string user, std::string password) {
  std::optional<std::string> failed = co_await relay_channel_text(
      wire(MessageType::ChangePassword), std::move(user), std::move(password));
  wipe_secret(password);
  co_return failed;
}

// Only the text is sent on; the user's name is not read, so a receiver learns who flooded from the
// text alone.
boost::asio::awaitable<std::optional<std::string>>
RuntimeLinkCommandRelay::relay_flooder(std::string text, std::string /*user*/) {
  const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  if (!runtime) {
    co_return std::string(error_debug(LinkBroadcastError::RuntimeUnavailable));
  }
  const LinkRelayResult relayed = co_await runtime->relay_server_notice(
      relayed_notice_category(protocol::kUserModeFlood), std::move(text));
  if (!relayed) {
    co_return std::string(error_debug(relayed.error()));
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>>
RuntimeLinkCommandRelay::relay_block_list(std::vector<std::string> rules) {
  const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  if (!runtime) {
    co_return std::string(error_debug(LinkBroadcastError::RuntimeUnavailable));
  }
  // The whole list goes in one call, so the caller gets a single answer for it and not one per
  // rule.
  const LinkRelayResult relayed = co_await runtime->relay_block_list(std::move(rules));
  if (!relayed) {
    co_return std::string(error_debug(relayed.error()));
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>>
RuntimeLinkCommandRelay::relay_channel_definition(std::string channel) {
  const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  if (!runtime) {
    co_return std::string(error_debug(LinkBroadcastError::RuntimeUnavailable));
  }
  const LinkRelayResult relayed = co_await runtime->relay_channel_definition(std::move(channel));
  if (!relayed) {
    co_return std::string(error_debug(relayed.error()));
  }
  co_return std::nullopt;
}

// The slot must exist already, as its mutex is locked here. It does not own the relay: the caller
// has to keep the shared pointer for as long as the hook is to work. A later install replaces the
// earlier hook.
void install_link_command_relay(SessionRuntime& runtime,
                                const std::shared_ptr<RuntimeLinkCommandRelay>& relay) {
  const std::lock_guard lock(runtime.link_command_relay->mutex);
  runtime.link_command_relay->hook = std::weak_ptr<LinkCommandRelay>(relay);
}

boost::asio::awaitable<bool> RuntimeMsgServRelay::relay(MsgServKind kind, std::string nick,
                                                       std::string text) {
  const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  if (!runtime) {
    co_return false;
  }
  const LinkRelayResult relayed = co_await runtime->relay_privileged(
      wire(msgserv_message_type(kind)), std::move(nick), std::move(text), 0);
  co_return relayed.has_value();
}

// Ownership is as in install_link_command_relay, but slot and mutex are separate, so the two
// installs do not depend on each other's order.
void install_msgserv_relay(SessionRuntime& runtime, const std::shared_ptr<RuntimeMsgServRelay>& relay) {
  const std::lock_guard lock(runtime.msgserv_relay->mutex);
  runtime.msgserv_relay->hook = std::weak_ptr<MsgServRelayHandler>(relay);
}

} // namespace kestrum

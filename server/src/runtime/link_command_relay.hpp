#pragma once

// LinkCommandRelay: the port through which the operator commands reach the server links:
// the list of linked servers' consoles that are attached here, and the relay of a user
// command to every linked server. The link runtime implements it; the session runtime
// holds it weakly (`SessionRuntime::link_command_relay`), so the relay never keeps the
// link runtime alive. Without one installed there is no relay and no attached console.
//
// Implementations are thread-safe and log their own failures; callers call them only
// after the slot's lock is released (link_command_relay below copies the reference out).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/session_runtime.hpp"

namespace kestrum {

// A linked server's console, logged in here under `user_name`: the server's host name
// and its console's name there.
struct LinkedConsole {
  std::string user_name;
  std::string host_name;
  std::string console_name;

  friend bool operator==(const LinkedConsole&, const LinkedConsole&) = default;
};

class LinkCommandRelay {
public:
  virtual ~LinkCommandRelay() = default;
  // The attached consoles, in the link runtime's order.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<LinkedConsole>> attached_consoles() = 0;
  // Relays the command `message_type` typed by `actor` with its payload as received (in
  // the actor's encoding, `utf8`); `remote_actor` is set when the actor is not a session
  // of this server. True when every linked server was given it.
  [[nodiscard]] virtual boost::asio::awaitable<bool>
  relay_user_command(std::uint16_t message_type, std::string actor, std::string payload,
                     bool utf8, bool remote_actor) = 0;
  // Relays a line the channel's members here were given: message `message_type` (402,
  // 824, 10204, ...) with the sender's name in front of the payload as sent (UTF-8). None
  // when it was relayed or no link needed it, else the name of the failure. This base
  // relays nothing.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>>
  relay_channel_text(std::uint16_t /*message_type*/, std::string /*sender*/,
                     std::string /*payload*/) {
    co_return std::nullopt;
  }
  // Relays an operator's change of `target`'s data port (613) or link speed (625) to
  // `value`, with `actor` in front. None when it was relayed, else the name of the
  // failure. This base relays nothing.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>>
  relay_privileged_target(std::uint16_t /*message_type*/, std::string /*actor*/,
                          std::string /*target*/, std::uint32_t /*value*/) {
    co_return std::nullopt;
  }
  // Relays a user's own password change (701 "<user> <password>", UTF-8): the linked
  // servers keep it for the user's entry and account there. None when it was relayed,
  // else the name of the failure. This base relays nothing.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>>
  relay_password_change(std::string /*user*/, std::string /*password*/) {
    co_return std::nullopt;
  }
  // Tells the linked servers' operators that this server muzzled `user` for flooding:
  // `text` is the operators' notice as written here. None when it was relayed, else the
  // name of the failure. This base relays nothing.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>>
  relay_flooder(std::string /*text*/, std::string /*user*/) {
    co_return std::nullopt;
  }
  // Gives the linked servers that share filename block lists this server's list,
  // `rules` whole as it stands after a change here. None when it was relayed or no link
  // takes it, else the name of the failure. This base relays nothing.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>>
  relay_block_list(std::vector<std::string> /*rules*/) {
    co_return std::nullopt;
  }
  // Tells the linked servers the channel `channel` as this server now holds it: its
  // settings, topic, anonymity and lists, which theirs take. None when it was relayed or
  // no link takes it, else the name of the failure. This base relays nothing.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>>
  relay_channel_definition(std::string /*channel*/) {
    co_return std::nullopt;
  }
};

// A delivered channel line to the linked servers, after the local delivery: nothing
// without a relay; a failure writes one "OPENNAP_CHANNEL_TEXT_LINK_DEGRADED error=<name>
// message_type=<n>" line (never the text) and is not reported further.
boost::asio::awaitable<void> broadcast_channel_text_to_links(const SessionRuntime& runtime,
                                                             std::uint16_t message_type,
                                                             std::string sender,
                                                             std::string payload);

// An operator's completed 613 or 625 to the linked servers: nothing without a relay; a
// failure writes one "OPENNAP_PRIVILEGED_TARGET_LINK_BROADCAST_DEGRADED error=<name>".
boost::asio::awaitable<void> broadcast_privileged_target_to_links(const SessionRuntime& runtime,
                                                                  std::uint16_t message_type,
                                                                  std::string actor,
                                                                  std::string target,
                                                                  std::uint32_t value);

// A stored password change of `user` to the linked servers through `relay` (null:
// nothing); a failure writes one "KESTRUM_PASSWORD_CHANGE_LINK_DEGRADED error=<name>"
// (never the password). The password is wiped once handed over.
boost::asio::awaitable<void> broadcast_password_change_to_links(std::shared_ptr<LinkCommandRelay> relay,
                                                                std::string user,
                                                                std::string password);

// A flooder this server just muzzled to the linked servers' operators: nothing without a
// relay; a failure writes one "OPENNAP_FLOODER_LINK_BROADCAST_DEGRADED error=<name>".
boost::asio::awaitable<void> broadcast_flooder_to_links(const SessionRuntime& runtime,
                                                        std::string text, std::string user);

// The filename block list as it stands after a change here (`rules`, whole) to the linked
// servers: nothing without a relay; a failure writes one
// "KESTRUM_FILENAME_BLOCKLIST_LINK_DEGRADED error=<name>".
boost::asio::awaitable<void> broadcast_block_list_to_links(const SessionRuntime& runtime,
                                                           std::vector<std::string> rules);

// The channel `channel` as it stands after the administration changed it, to the linked
// servers: nothing without a relay; a failure writes one
// "KESTRUM_CHANNEL_DEFINITION_LINK_DEGRADED error=<name>".
boost::asio::awaitable<void> broadcast_channel_definition_to_links(const SessionRuntime& runtime,
                                                                   std::string channel);

// The installed relay for one use; null when none is installed or the link runtime is
// gone.
[[nodiscard]] std::shared_ptr<LinkCommandRelay> link_command_relay(const SessionRuntime& runtime);

} // namespace kestrum

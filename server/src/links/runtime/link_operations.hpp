#pragma once

// LinkOperations: the one set of link operations that sessions, user commands, the link
// command executor and the administration ask of the link runtime (ServerLinkRuntime is
// its only implementation). In slot order:
//
//    0 queue_link_user_update    1 queue_link_user_sync       (synchronous, own task)
//    2 connect_linked_server     3 remove_linked_server
//    4 console_user_names        5 linked_server_rows
//    6 console_attached_users    7 linked_server_activity     (snapshots)
//    8 relay_user_command        9 relay_server_notice        10 relay_link_name
//   11 relay_channel_membership 12 relay_privileged
//   13 link_targets             14 send_link_ping             15 send_link_ping_all
//
// Relays answer LinkBroadcastError (EncodingUnavailable, PayloadTooLarge,
// RuntimeUnavailable); callers log it by name and go on. The snapshots copy under the
// publication table's lock (and op 7 then the registry's), in that order. Thread-safe.
//
// What no caller asks of the links has no operation here: the supervisor runs its own
// publication pass; nothing reads bare (host, alias) pairs of the publications (op 5
// gives the whole rows); a registered account's 8020 goes out through the account
// publications, not as a flooded summary row; local channel text travels as the
// channel's own relayed message, never as an 8028 flood; nothing sends a text routed to
// named servers; and an operator's data-port or speed change (613, 625) of a user
// behind a link is left to that user's own server, so it is never relayed.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/link_ref.hpp"
#include "links/frames/registered_account_row.hpp"
#include "links/link_broadcast_error.hpp"
#include "links/registry/server_publication_table.hpp"
#include "links/server_link_control.hpp"

namespace kestrum {

class ChannelRegistry;
class GuildService;
class SessionRegistry;

using LinkRelayResult = std::expected<void, LinkBroadcastError>;

// A local member's join or part, as op 14 tells it to the links and the guild.
// `public_state` adds an 8010 to a join, `voice` an 8009 (in that order, after the 400).
struct ChannelMembershipRelay {
  bool joined = false;
  std::string nick;
  std::string channel;
  bool public_state = false;
  bool voice = false;
  std::shared_ptr<ChannelRegistry> channels; // null: no membership re-check
  std::shared_ptr<SessionRegistry> sessions; // the guild's source of the member's figures
  std::shared_ptr<GuildService> guild;       // null: the guild is not told
};

// A publication with a nick attached to its server (kill and nuke refuse such targets):
// the nick, the host and the publication's second text.
struct NickAttachedPublication {
  std::string nick;
  std::string host;
  std::string second_text;

  friend bool operator==(const NickAttachedPublication&, const NickAttachedPublication&) = default;
};

class LinkOperations {
public:
  virtual ~LinkOperations() = default;

  virtual void queue_link_user_update(std::string user_name) = 0;
  virtual void queue_link_user_sync(std::string user_name) = 0;

  // A host, optionally ":" and a port (8888 when absent or not a number).
  [[nodiscard]] virtual boost::asio::awaitable<LinkRequestOutcome>
  connect_linked_server(std::string target) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<LinkRemoveOutcome>
  remove_linked_server(std::string target) = 0;

  // The user-name keys of the nicks attached to linked servers.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<std::string>> console_user_names() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<PublicationRow>> linked_server_rows() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<NickAttachedPublication>>
  console_attached_users() = 0;
  // (host, milliseconds since the link's last activity) of each directly linked server.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<std::pair<std::string, std::uint64_t>>>
  linked_server_activity() = 0;

  // Kill 610, nuke 611, muzzle 622, unmuzzle 623, alter password 753; `command` in the
  // encoding `utf8` names, re-encoded strictly.
  [[nodiscard]] virtual boost::asio::awaitable<LinkRelayResult>
  relay_user_command(std::uint16_t message_type, std::string actor, std::string command,
                     bool utf8, std::uint8_t flag) = 0;
  // 8015 "404 <category> <text>" flooded to the links.
  [[nodiscard]] virtual boost::asio::awaitable<LinkRelayResult>
  relay_server_notice(std::uint8_t category, std::string text) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<LinkRelayResult> relay_link_name(std::string name) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<LinkRelayResult>
  relay_channel_membership(ChannelMembershipRelay relay) = 0;
  // "name payload" (the payload alone for an empty name) to every link; flag 1 sends
  // nothing. Too long: cut at a character boundary for 627, 628 and 652, else
  // PayloadTooLarge.
  [[nodiscard]] virtual boost::asio::awaitable<LinkRelayResult>
  relay_privileged(std::uint16_t message_type, std::string name, std::string payload,
                   std::uint8_t flag) = 0;

  [[nodiscard]] virtual boost::asio::awaitable<std::vector<LinkRef>> link_targets() = 0;
  // True when a send failed or nothing could be built.
  [[nodiscard]] virtual boost::asio::awaitable<bool> send_link_ping(std::vector<LinkRef> targets,
                                                                    std::int32_t n) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<bool>
  send_link_ping_all(std::vector<LinkRef> targets, std::int32_t n, std::string first,
                     std::string second) = 0;
};

} // namespace kestrum

#pragma once

// SessionLinkPorts: the link runtime's operations as the session runtime's slots know
// them. One object implements every port; the service keeps it for as long as it runs,
// and each slot holds it weakly (install_session_link_ports). It holds the runtime
// weakly too, so neither keeps the link runtime alive: once the runtime is gone every
// port answers as with no link layer.
//
//   LinkHook                  queue_user_update = op 0, sync_user = op 1,
//                             user_offline = op 13, broadcast_privileged_to_links = op 16
//                             (one "OPENNAP_PRIVILEGED_LINK_BROADCAST_DEGRADED
//                             error=<name> message_type=<n>" line on failure),
//                             relay_privileged_command = op 16 with the actor in front
//                             (nothing sent for a requester behind a link),
//                             relay_channel_membership = op 14 (one
//                             "OPENNAP_CHANNEL_LINK_BROADCAST_DEGRADED error=<name>" line;
//                             with the runtime gone the guild alone is told),
//                             remote_wallop = op 12 with its category (one
//                             "KESTRUM_REMOTE_WALLOP_DEGRADED category=<n>" line)
//                             publish_account = the account's name on the
//                             registered-account queue (set_account_changes), which
//                             the registered-sync relay publishes in order with the
//                             other account changes; nothing without the queue
//   LinkQueryService          linked servers from the publication table, lags from the
//                             link activity, ping-all and channel pings over the
//                             synchronized links (10120, ops 19 to 21; each channel
//                             ping noted as pending for the consoles' pongs,
//                             delivery/broadcasts/linked_server_pong.hpp); the live link
//                             states from the registry (sessions by state, reservations
//                             without one, the servers behind each link, the hosts'
//                             status bytes as end reasons) and the user directory (what
//                             each direct link reported); the users and files of one
//                             server as its synchronized direct link last reported
//                             them (0 and 0 for a server behind another, which reports
//                             none of its own), the same figures the live states show
//   ServerPingRelay           a server ping (750 "requester text") or a variable
//                             command (8033 "requester arguments") over the route of the
//                             server of that name (its publication's host, else the
//                             topology's start names); a variable command to every
//                             server is flooded (op 16, logged as that broadcast)
//   ServerLinkControl         link = op 2, remove = op 3; disconnect and kill through
//                             disconnect_linked_server (a kill without the peer's
//                             notice): Done, Refused for a server not linked directly,
//                             RefusedOther when the link changed meanwhile
//   UnregisteredWallopForwarder  the wallop relay (ServerLinkRuntime::relay_wallop):
//                             the number of direct links reached; 0, nothing queued and
//                             no line, for a notice whose 8015 payload exceeds the
//                             caller's limit
//
// Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "links/link_runtime.hpp"
#include "links/registered_account_change.hpp"
#include "links/relay_queue.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "links/server_link_control.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/link_query_service.hpp"
#include "runtime/server_ping_relay.hpp"

namespace kestrum {

class LinkAdmissionDesk;


class SessionLinkPorts final : public LinkHook,
                               public LinkQueryService,
                               public ServerPingRelay,
                               public ServerLinkControl,
                               public UnregisteredWallopForwarder {
public:
  explicit SessionLinkPorts(std::weak_ptr<ServerLinkRuntime> runtime)
      : runtime_(std::move(runtime)) {}

  // LinkHook
  void queue_user_update(std::string_view user_name) override;
  void sync_user(std::string_view user_name) override;
  boost::asio::awaitable<bool> remote_wallop(std::uint8_t category, std::string text) override;
  boost::asio::awaitable<bool> user_offline(std::string user_name) override;
  boost::asio::awaitable<bool> relay_privileged_command(std::uint16_t message_type,
                                                        std::string actor, std::string command,
                                                        std::optional<RemoteRequester> origin) override;
  boost::asio::awaitable<void> broadcast_privileged_to_links(std::uint16_t message_type,
                                                             std::string payload) override;
  void start_privileged_broadcast(std::uint16_t message_type, std::string payload) override;
  void publish_account(std::string_view user_name) override;
  boost::asio::awaitable<void>
  relay_channel_membership(bool joined, std::string nick, std::string channel, bool public_state,
                           bool voice, std::shared_ptr<ChannelRegistry> channels,
                           std::shared_ptr<SessionRegistry> sessions,
                           std::shared_ptr<GuildService> guild) override;

  // LinkQueryService
  boost::asio::awaitable<std::vector<LinkedServerReport>> linked_servers() override;
  boost::asio::awaitable<std::optional<LinkLiveStates>> link_live_states() override;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> link_share_counts(std::int32_t link_id) override;
  boost::asio::awaitable<std::vector<std::pair<std::string, std::uint64_t>>> link_lags() override;
  boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>>
  linked_server_pairs() override;
  boost::asio::awaitable<std::pair<bool, std::vector<std::string>>> ping_all_targets() override;
  boost::asio::awaitable<bool> send_channel_pings(ChannelPingRequest ping) override;
  void note_console_ping(const ChannelPingRequest& ping, std::string console,
                         std::string host) override;
  boost::asio::awaitable<bool> send_pings(std::vector<std::string> targets,
                                          std::uint32_t start_ms) override;

  // ServerPingRelay
  boost::asio::awaitable<bool> relay_ping(std::string server, std::string requester,
                                          std::string ping_text) override;
  boost::asio::awaitable<bool> relay_config_command(std::string server, std::string requester,
                                                    std::string text, bool utf8) override;
  boost::asio::awaitable<void> broadcast_config_command(std::string requester, std::string text,
                                                        bool utf8) override;

  // ServerLinkControl
  boost::asio::awaitable<LinkRequestOutcome> request_link(std::string host_name) override;
  boost::asio::awaitable<LinkDropResult>
  disconnect_or_kill(std::string host_name, bool disconnect, std::string actor,
                     std::optional<std::uint16_t> port) override;
  boost::asio::awaitable<LinkRemoveOutcome> remove_server(std::string host_name) override;

  // UnregisteredWallopForwarder
  boost::asio::awaitable<std::uint64_t> forward_unregistered_login_wallop(std::string notice,
                                                                          std::size_t max_payload) override;

  // The desk through which links are dropped; until it is set, disconnect and kill
  // answer NoSuchServer.
  void set_desk(std::weak_ptr<LinkAdmissionDesk> desk);
  // The registered-account queue that publish_account puts names on; until it is set,
  // publish_account tells nobody.
  void set_account_changes(RelaySender<RegisteredAccountChange> changes);

private:
  std::weak_ptr<ServerLinkRuntime> runtime_;
  mutable std::mutex desk_mutex_;
  std::weak_ptr<LinkAdmissionDesk> desk_;
  std::optional<RelaySender<RegisteredAccountChange>> account_changes_; // under desk_mutex_
};

// Puts `ports` in every link slot of `runtime` (the ping relay held strongly: the ports
// hold the link runtime only weakly).
void install_session_link_ports(SessionRuntime& runtime, const std::shared_ptr<SessionLinkPorts>& ports);

} // namespace kestrum

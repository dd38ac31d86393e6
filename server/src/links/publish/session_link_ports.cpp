#include "links/publish/session_link_ports.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "async/task_handle.hpp"
#include "channels/channel_link_relay.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "encoding/ascii_case.hpp"
#include "links/admission/linked_server_disconnect.hpp"
#include "links/link_event_sinks.hpp"
#include "links/runtime/link_runtime_services.hpp"
#include "links/session_hooks.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

std::shared_ptr<NetworkUserDirectory> network_users_of(const ServerLinkRuntime& runtime) {
  const std::shared_ptr<LinkInboundSink>& sink = runtime.inbound();
  return sink ? sink->handles().network_users : nullptr;
}

// What the direct link to `server_id` of `generation` last reported of its side (a
// negative figure counts 0); none when it reported nothing or the link has changed.
std::optional<LinkLiveCounts> reported_counts(const NetworkUserDirectory& directory,
                                              std::int32_t server_id, std::uint64_t generation) {
  const std::optional<LinkStatistics> stats =
      directory.link_stats(server_id, static_cast<std::int64_t>(generation));
  if (!stats) {
    return std::nullopt;
  }
  return LinkLiveCounts{static_cast<std::uint64_t>(std::max<std::int32_t>(stats->users, 0)),
                        static_cast<std::uint64_t>(std::max<std::int32_t>(stats->files, 0)),
                        stats->bytes};
}

// A ping of every server sent from `channel`: one pending ping per target whose
// publication is known, under the second text its console's reply names and its host.
void note_channel_pings(ServerLinkRuntime& runtime, const std::vector<LinkRef>& targets,
                        const std::string& channel, std::uint32_t sent_ms) {
  std::vector<PendingServerPing> sent;
  runtime.with_publications([&](const ServerPublicationTable& table) {
    for (const LinkRef& target : targets) {
      if (const ServerPublication* server = table.find_server_id(target.server_id)) {
        sent.push_back(PendingServerPing{channel, server->second_text, server->host, sent_ms});
      }
    }
  });
  for (PendingServerPing& ping : sent) {
    runtime.pending_pings().add(std::move(ping));
  }
}

// The id of the server called `name`: that of its publication (host, ASCII case
// ignored), else the one the topology was started with.
std::optional<std::int32_t> server_id_named(ServerLinkRuntime& runtime, const std::string& name) {
  std::optional<std::int32_t> id = runtime.with_publications(
      [&name](const ServerPublicationTable& table) -> std::optional<std::int32_t> {
        for (const ServerPublication& publication : table.publications()) {
          if (encoding::ascii_iequals(publication.host, name)) {
            return publication.server_id;
          }
        }
        return std::nullopt;
      });
  if (!id) {
    auto guard = runtime.registry().lock();
    const auto& ids = guard->topology().names_to_ids();
    if (const auto found = ids.find(name); found != ids.end()) {
      id = found->second;
    }
  }
  return id;
}

// `payload` as `message_type` to the server called `server`, over its route; false when
// no linked server has that name or its link did not take it.
bool send_to_named_server(ServerLinkRuntime& runtime, const std::string& server,
                          std::uint16_t message_type, std::string payload) {
  const std::optional<std::int32_t> own = runtime.own_server_id();
  const std::optional<LinkFrame> frame =
      make_link_frame(message_type, protocol::SharedBytes::freeze(std::move(payload)));
  const std::optional<std::int32_t> id = own && frame ? server_id_named(runtime, server) : std::nullopt;
  if (!id) {
    return false;
  }
  auto guard = runtime.registry().lock();
  const std::string* next_hop = guard->topology().route_of(*id);
  const LinkSession* session = next_hop == nullptr ? nullptr : guard->session(*next_hop);
  return session != nullptr && guard->send_to_server_id(*id, session->generation, *own, *frame);
}

} // namespace

// ---- LinkHook ----------------------------------------------------------------------------

void SessionLinkPorts::queue_user_update(std::string_view user_name) {
  if (auto runtime = runtime_.lock()) {
    runtime->queue_link_user_update(std::string(user_name));
  }
}

void SessionLinkPorts::sync_user(std::string_view user_name) {
  if (auto runtime = runtime_.lock()) {
    runtime->queue_link_user_sync(std::string(user_name));
  }
}

asio::awaitable<bool> SessionLinkPorts::remote_wallop(std::uint8_t category, std::string text) {
  auto runtime = runtime_.lock();
  if (!runtime) {
    co_return false;
  }
  const LinkRelayResult sent = co_await runtime->relay_server_notice(category, std::move(text));
  if (!sent) {
    DiagnosticLine("KESTRUM_REMOTE_WALLOP_DEGRADED").field("category", category).emit();
  }
  co_return sent.has_value();
}

asio::awaitable<bool>
SessionLinkPorts::relay_privileged_command(std::uint16_t message_type, std::string actor,
                                           std::string command, std::optional<RemoteRequester> origin) {
  auto runtime = runtime_.lock();
  if (!runtime) {
    co_return true; // no link to tell
  }
  // A requester's own server floods its command already: flag 1 sends nothing here.
  const std::uint8_t flag = origin ? 1 : 0;
  const LinkRelayResult sent =
      co_await runtime->relay_privileged(message_type, std::move(actor), std::move(command), flag);
  co_return sent.has_value();
}

asio::awaitable<bool> SessionLinkPorts::user_offline(std::string user_name) {
  auto runtime = runtime_.lock();
  if (!runtime) {
    co_return true; // no link to tell
  }
  const LinkRelayResult sent = co_await runtime->relay_link_name(std::move(user_name));
  co_return sent.has_value();
}

namespace {

// The privileged message to every link, its failure written (never the payload).
asio::awaitable<void> privileged_broadcast(std::weak_ptr<ServerLinkRuntime> links,
                                           std::uint16_t message_type, std::string payload) {
  auto runtime = links.lock();
  if (!runtime) {
    co_return;
  }
  std::string name;
  const LinkRelayResult sent =
      co_await runtime->relay_privileged(message_type, std::move(name), std::move(payload), 0);
  if (!sent) {
    DiagnosticLine("OPENNAP_PRIVILEGED_LINK_BROADCAST_DEGRADED")
        .field("error", error_debug(sent.error()))
        .field("message_type", message_type)
        .emit();
  }
}

} // namespace

asio::awaitable<void> SessionLinkPorts::broadcast_privileged_to_links(std::uint16_t message_type,
                                                                      std::string payload) {
  auto step = privileged_broadcast(runtime_, message_type, std::move(payload));
  co_await std::move(step);
}

void SessionLinkPorts::start_privileged_broadcast(std::uint16_t message_type, std::string payload) {
  const auto runtime = runtime_.lock();
  if (!runtime) {
    return;
  }
  (void)spawn_task(runtime->executor(), "link-privileged-broadcast",
                   privileged_broadcast(runtime_, message_type, std::move(payload)));
}

void SessionLinkPorts::publish_account(std::string_view user_name) {
  const std::lock_guard lock(desk_mutex_);
  if (account_changes_) {
    (void)account_changes_->send(
        RegisteredAccountChange{AccountChangeKind::NamedAccount, std::string(user_name), {}});
  }
}

asio::awaitable<void> SessionLinkPorts::relay_channel_membership(
    bool joined, std::string nick, std::string channel, bool public_state, bool voice,
    std::shared_ptr<ChannelRegistry> channels, std::shared_ptr<SessionRegistry> sessions,
    std::shared_ptr<GuildService> guild) {
  auto runtime = runtime_.lock();
  if (!runtime) {
    // As with no link layer: the guild still hears of the change.
    relay_channel_membership_without_links(channels.get(), sessions.get(), guild.get(), joined,
                                           nick, channel);
    co_return;
  }
  ChannelMembershipRelay relay{joined,        std::move(nick),     std::move(channel),
                               public_state,  voice,               std::move(channels),
                               std::move(sessions), std::move(guild)};
  const LinkRelayResult sent = co_await runtime->relay_channel_membership(std::move(relay));
  if (!sent) {
    DiagnosticLine("OPENNAP_CHANNEL_LINK_BROADCAST_DEGRADED")
        .field("error", error_debug(sent.error()))
        .emit();
  }
}

// ---- LinkQueryService ----------------------------------------------------------------------

asio::awaitable<std::vector<LinkedServerReport>> SessionLinkPorts::linked_servers() {
  std::vector<LinkedServerReport> reports;
  auto runtime = runtime_.lock();
  if (!runtime) {
    co_return reports;
  }
  std::vector<PublicationRow> rows = co_await runtime->linked_server_rows();
  for (PublicationRow& row : rows) {
    LinkedServerReport report;
    report.name = std::move(row.host);
    report.alias = std::move(row.alias);
    report.version = std::move(row.first_text);
    if (row.parent) {
      report.via = std::move(row.parent->first);
      report.via_alias = std::move(row.parent->second);
    }
    report.link_id = row.server_id;
    report.port = row.port;
    reports.push_back(std::move(report));
  }
  co_return reports;
}

asio::awaitable<std::optional<LinkLiveStates>> SessionLinkPorts::link_live_states() {
  auto runtime = runtime_.lock();
  if (!runtime) {
    co_return std::nullopt;
  }
  LinkLiveStates states;
  struct Direct {
    std::size_t entry = 0;
    std::int32_t server_id = 0;
    std::uint64_t generation = 0;
  };
  std::vector<Direct> direct;
  {
    LinkRegistryGuard guard = runtime->registry().lock();
    const LinkRegistry& registry = *guard;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [name, session] : registry.sessions()) {
      LinkLiveEntry entry{.host = name};
      entry.connected_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(now - session.opened_at).count(), 0));
      entry.accounts = session.accounts;
      switch (session.state) {
      case LinkSessionState::Registered:
        entry.stage = LinkLiveStage::Connecting;
        break;
      case LinkSessionState::Handshaking:
      case LinkSessionState::Syncing:
        entry.stage = LinkLiveStage::LoggingIn;
        break;
      case LinkSessionState::Synchronized:
        entry.stage = session.stalled ? LinkLiveStage::Stalled : LinkLiveStage::Linked;
        if (const auto id = registry.direct_server_id(name, session.generation)) {
          direct.push_back(Direct{states.entries.size(), *id, session.generation});
        }
        break;
      case LinkSessionState::Closed:
        continue;
      }
      states.entries.push_back(std::move(entry));
    }
    // A reservation without a live session: an outbound dial under way, or an inbound
    // login checked but not yet given its session.
    for (const auto& [name, reservation] : registry.reservations()) {
      const LinkSession* session = registry.session(name);
      if (session != nullptr && session->state != LinkSessionState::Closed) {
        continue;
      }
      states.entries.push_back(LinkLiveEntry{
          .host = name,
          .stage = reservation.inbound ? LinkLiveStage::LoggingIn : LinkLiveStage::Connecting});
    }
    // The servers each direct link announced behind it.
    for (const auto& [neighbour, servers] : registry.topology().servers_behind()) {
      for (const auto& [id, name] : servers) {
        states.entries.push_back(
            LinkLiveEntry{.host = name, .stage = LinkLiveStage::LinkedVia, .via = neighbour});
      }
    }
    for (const auto& [host, status] : registry.statuses()) {
      states.reasons.emplace(host, status);
    }
  }
  // What each direct link last reported of its side, from the user directory (its own
  // lock, taken after the registry's was released).
  if (const std::shared_ptr<NetworkUserDirectory> directory = network_users_of(*runtime)) {
    for (const Direct& link : direct) {
      states.entries[link.entry].counts = reported_counts(*directory, link.server_id, link.generation);
    }
  }
  co_return states;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>>
SessionLinkPorts::link_share_counts(std::int32_t link_id) {
  const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  const std::shared_ptr<NetworkUserDirectory> directory =
      runtime ? network_users_of(*runtime) : nullptr;
  if (!directory) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> generation;
  {
    LinkRegistryGuard guard = runtime->registry().lock();
    const LinkRegistry& registry = *guard;
    if (const std::string* name = registry.topology().route_of(link_id)) {
      const LinkSession* session = registry.session(*name);
      if (session != nullptr && session->state == LinkSessionState::Synchronized &&
          registry.direct_server_id(*name, session->generation) == link_id) {
        generation = session->generation;
      }
    }
  }
  const std::optional<LinkLiveCounts> counts =
      generation ? reported_counts(*directory, link_id, *generation) : std::nullopt;
  if (!counts) {
    return std::pair<std::uint32_t, std::uint32_t>{0, 0};
  }
  const auto figure = [](std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
  };
  return std::pair{figure(counts->users), figure(counts->files)};
}

asio::awaitable<std::vector<std::pair<std::string, std::uint64_t>>> SessionLinkPorts::link_lags() {
  auto runtime = runtime_.lock();
  if (!runtime) {
    co_return std::vector<std::pair<std::string, std::uint64_t>>{};
  }
  co_return co_await runtime->linked_server_activity();
}

asio::awaitable<std::vector<std::pair<std::string, std::string>>>
SessionLinkPorts::linked_server_pairs() {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto runtime = runtime_.lock();
  if (!runtime) {
    co_return pairs;
  }
  std::vector<NickAttachedPublication> consoles = co_await runtime->console_attached_users();
  for (NickAttachedPublication& console : consoles) {
    pairs.emplace_back(std::move(console.host), std::move(console.nick));
  }
  co_return pairs;
}

asio::awaitable<std::pair<bool, std::vector<std::string>>> SessionLinkPorts::ping_all_targets() {
  std::vector<std::string> names;
  auto runtime = runtime_.lock();
  if (!runtime) {
    co_return std::pair{false, names};
  }
  const std::vector<LinkRef> targets = co_await runtime->link_targets();
  for (const LinkRef& target : targets) {
    auto guard = runtime->registry().lock();
    if (const std::string* name = guard->topology().route_of(target.server_id)) {
      names.push_back(*name);
    }
  }
  co_return std::pair{true, std::move(names)};
}

asio::awaitable<bool> SessionLinkPorts::send_channel_pings(ChannelPingRequest ping) {
  auto runtime = runtime_.lock();
  if (!runtime) {
    co_return false;
  }
  std::vector<LinkRef> targets = co_await runtime->link_targets();
  // The time travels as the 32-bit stamp the pong hands back.
  const auto stamp = static_cast<std::int32_t>(static_cast<std::uint32_t>(ping.start_ms));
  // A console that answers with a pong of its own is announced only for these.
  note_channel_pings(*runtime, targets, ping.channel, static_cast<std::uint32_t>(ping.start_ms));
  const bool failed = co_await runtime->send_link_ping_all(
      std::move(targets), stamp, std::move(ping.requester), std::move(ping.channel));
  co_return !failed;
}

void SessionLinkPorts::note_console_ping(const ChannelPingRequest& ping, std::string console,
                                         std::string host) {
  if (auto runtime = runtime_.lock()) {
    runtime->pending_pings().add(PendingServerPing{ping.channel, std::move(console), std::move(host),
                                                   static_cast<std::uint32_t>(ping.start_ms)});
  }
}

asio::awaitable<bool> SessionLinkPorts::send_pings(std::vector<std::string> targets,
                                                   std::uint32_t start_ms) {
  auto runtime = runtime_.lock();
  if (!runtime) {
    co_return false;
  }
  std::vector<LinkRef> chosen;
  const std::vector<LinkRef> live = co_await runtime->link_targets();
  for (const LinkRef& target : live) {
    auto guard = runtime->registry().lock();
    const std::string* name = guard->topology().route_of(target.server_id);
    if (name != nullptr && std::ranges::find(targets, *name) != targets.end()) {
      chosen.push_back(target);
    }
  }
  const bool failed =
      co_await runtime->send_link_ping(std::move(chosen), static_cast<std::int32_t>(start_ms));
  co_return !failed;
}

// ---- ServerPingRelay -----------------------------------------------------------------------

asio::awaitable<bool> SessionLinkPorts::relay_ping(std::string server, std::string requester,
                                                   std::string ping_text) {
  auto runtime = runtime_.lock();
  co_return runtime && send_to_named_server(*runtime, server, wire(MessageType::ServerPing),
                                            std::move(requester) + " " + ping_text);
}

// A variable command travels as 8033 "requester arguments", held in UTF-8 like every
// relayed text: to one server over its route, or flooded, since every server runs an
// 8033 however it arrived.
asio::awaitable<bool> SessionLinkPorts::relay_config_command(std::string server,
                                                             std::string requester,
                                                             std::string text, bool utf8) {
  auto runtime = runtime_.lock();
  const std::optional<std::string> arguments = protocol::decode_session_text(utf8, text);
  co_return runtime && arguments &&
      send_to_named_server(*runtime, server, wire(MessageType::LinkRemoteConfig),
                           std::move(requester) + " " + *arguments);
}

asio::awaitable<void> SessionLinkPorts::broadcast_config_command(std::string requester,
                                                                 std::string text, bool utf8) {
  std::optional<std::string> arguments = protocol::decode_session_text(utf8, text);
  if (!arguments) {
    co_return;
  }
  co_await broadcast_privileged_to_links(wire(MessageType::LinkRemoteConfig),
                                         std::move(requester) + " " + *arguments);
}

// ---- ServerLinkControl ---------------------------------------------------------------------

asio::awaitable<LinkRequestOutcome> SessionLinkPorts::request_link(std::string host_name) {
  auto runtime = runtime_.lock();
  if (!runtime) {
    co_return LinkRequestOutcome::Unavailable;
  }
  co_return co_await runtime->connect_linked_server(std::move(host_name));
}

void SessionLinkPorts::set_desk(std::weak_ptr<LinkAdmissionDesk> desk) {
  const std::lock_guard lock(desk_mutex_);
  desk_ = std::move(desk);
}

void SessionLinkPorts::set_account_changes(RelaySender<RegisteredAccountChange> changes) {
  const std::lock_guard lock(desk_mutex_);
  account_changes_.emplace(std::move(changes));
}

asio::awaitable<LinkDropResult>
SessionLinkPorts::disconnect_or_kill(std::string host_name, bool disconnect, std::string actor,
                                     std::optional<std::uint16_t> port) {
  std::shared_ptr<LinkAdmissionDesk> desk;
  {
    const std::lock_guard lock(desk_mutex_);
    desk = desk_.lock();
  }
  if (!desk) {
    co_return LinkDropResult{};
  }
  DisconnectResult result = co_await disconnect_linked_server(
      std::move(desk), std::move(host_name), std::move(actor), port, disconnect);
  switch (result.outcome) {
  case DisconnectOutcome::Disconnected:
    co_return LinkDropResult{LinkDropOutcome::Done, std::move(result.host)};
  case DisconnectOutcome::NotLinked:
    co_return LinkDropResult{LinkDropOutcome::Refused, {}};
  case DisconnectOutcome::Stale:
    // The link changed or went while it was being closed: the host it was found under.
    co_return LinkDropResult{LinkDropOutcome::Failed, std::move(result.host)};
  case DisconnectOutcome::UnknownServer:
    break;
  }
  co_return LinkDropResult{};
}

asio::awaitable<LinkRemoveOutcome> SessionLinkPorts::remove_server(std::string host_name) {
  auto runtime = runtime_.lock();
  if (!runtime) {
    co_return LinkRemoveOutcome::Refused;
  }
  co_return co_await runtime->remove_linked_server(std::move(host_name));
}

// ---- UnregisteredWallopForwarder -----------------------------------------------------------

asio::awaitable<std::uint64_t>
SessionLinkPorts::forward_unregistered_login_wallop(std::string notice, std::size_t max_payload) {
  auto runtime = runtime_.lock();
  if (!runtime) {
    co_return 0;
  }
  auto relayed = runtime->relay_wallop(std::move(notice), max_payload);
  co_return co_await std::move(relayed);
}

// ---- Installation --------------------------------------------------------------------------

void install_session_link_ports(SessionRuntime& runtime, const std::shared_ptr<SessionLinkPorts>& ports) {
  install_user_update_hook(runtime, std::weak_ptr<LinkHook>(ports));
  {
    const std::lock_guard lock(runtime.link_queries->mutex);
    runtime.link_queries->hook = std::weak_ptr<LinkQueryService>(ports);
  }
  {
    const std::lock_guard lock(runtime.server_link_control->mutex);
    runtime.server_link_control->hook = std::weak_ptr<ServerLinkControl>(ports);
  }
  {
    const std::lock_guard lock(runtime.unregistered_wallop_forwarder->mutex);
    runtime.unregistered_wallop_forwarder->hook = std::weak_ptr<UnregisteredWallopForwarder>(ports);
  }
  runtime.ping_relay = ports;
}

} // namespace kestrum

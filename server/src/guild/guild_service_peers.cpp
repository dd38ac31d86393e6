// GuildService's peer table, reserved server names, cluster view and events.

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <boost/asio/this_coro.hpp>

#include "core/diagnostic_line.hpp"
#include "async/race.hpp"
#include "guild/guild_presence.hpp"
#include "encoding/unicode_case.hpp"
#include "guild/guild_service.hpp"
#include "observability/operation_log.hpp"
#include "protocol/guild/guild_names.hpp"

namespace kestrum {

namespace guild_peers_detail {
namespace {

admin_api::GuildCapability capability_document(protocol::CapabilityCode code) {
  return static_cast<admin_api::GuildCapability>(static_cast<std::uint8_t>(code));
}

// A registered session in its entry; the connector's bookkeeping starts afresh.
void take_session(GuildPeerEntry& entry, GuildPeerSession session) {
  entry.session = std::move(session);
  entry.failure_count = 0;
  entry.last_error.reset();
  entry.next_retry_at.reset();
  entry.dialling = false;
}

admin_api::GuildPeerLastClose last_close_document(const GuildFailure& failure) {
  return admin_api::GuildPeerLastClose{failure.at, std::string(by_word(failure.by)), failure.detail,
                                       failure.reason};
}

} // namespace
} // namespace guild_peers_detail

bool GuildService::cluster_ineligible() const {
  const std::shared_lock lock(cluster_mutex_);
  return !ineligible_servers_.empty();
}

std::vector<std::string> GuildService::cluster_availability() const {
  const std::shared_lock lock(cluster_mutex_);
  return ineligible_servers_;
}

void GuildService::set_cluster_view(std::vector<std::string> cluster, std::vector<std::string> ineligible) {
  const std::unique_lock lock(cluster_mutex_);
  cluster_servers_ = std::move(cluster);
  ineligible_servers_ = std::move(ineligible);
}

std::optional<GuildService::ClusterConflict>
GuildService::same_cluster_conflict(std::string_view hostname) const {
  const std::string host = peer_key_of(hostname);
  std::set<std::string, std::less<>> own;
  own.insert(peer_key_of(local_identity().server_name));
  {
    const std::shared_lock lock(cluster_mutex_);
    for (const std::string& server : cluster_servers_) {
      own.insert(peer_key_of(server));
    }
  }
  if (own.contains(host)) {
    return ClusterConflict{};
  }
  const std::lock_guard lock(peers_.mutex);
  for (const auto& [key, entry] : peers_.entries) {
    if (!entry.session || key == host) {
      continue;
    }
    bool named = peer_key_of(entry.config.hostname) == host;
    for (const std::string& server : entry.session->announced_cluster) {
      named = named || peer_key_of(server) == host;
    }
    if (named) {
      return ClusterConflict{entry.config.hostname};
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<void> GuildService::peers_loaded() {
  if (peers_loaded_.get()) {
    co_return;
  }
  WatchSubscription<bool> loaded = peers_loaded_.subscribe(co_await boost::asio::this_coro::executor);
  // Subscribed first, then looked again: a mark between the two is not missed.
  while (!peers_loaded_.get()) {
    if (!co_await loaded.changed()) {
      co_return;
    }
  }
}

std::optional<GuildService::AcceptorPeer> GuildService::acceptor_peer(std::string_view peer_key) const {
  const std::lock_guard lock(peers_.mutex);
  const auto found = peers_.entries.find(peer_key);
  if (found == peers_.entries.end()) {
    return std::nullopt;
  }
  const StoredGuildPeer& config = found->second.config;
  return AcceptorPeer{config.hostname, config.enabled, copy_secret(config.key)};
}

OutboundStep GuildService::next_outbound_step(std::string_view peer_key) {
  using Kind = OutboundStep::Kind;
  // Read before the table's lock: no two of the service's locks are held at once.
  const bool name_usable = protocol::is_valid_guild_name(local_identity().server_name);
  const bool ineligible = cluster_ineligible();
  const std::uint64_t now = clock().unix_seconds();

  const std::lock_guard lock(peers_.mutex);
  const auto found = peers_.entries.find(peer_key);
  if (found == peers_.entries.end()) {
    return OutboundStep{Kind::Stop, 0};
  }
  GuildPeerEntry& entry = found->second;
  const auto wait_for_wake = [&entry](std::optional<std::string> error = std::nullopt) {
    if (error) {
      entry.last_error = std::move(error);
    }
    entry.next_retry_at.reset();
    return OutboundStep{Kind::WaitForWake, 0};
  };
  if (!entry.config.enabled || entry.session || entry.dialling) {
    return wait_for_wake();
  }
  if (!name_usable) {
    return wait_for_wake("local-server-name-unusable");
  }
  if (ineligible) {
    return wait_for_wake("cluster-ineligible");
  }
  if (entry.connect_now || !entry.dialled_before) {
    entry.connect_now = false;
    entry.next_retry_at.reset();
    return OutboundStep{Kind::DialNow, 0};
  }
  if (!entry.config.auto_reconnect) {
    return wait_for_wake();
  }
  if (entry.last_close && waits_for_wake_after(entry.last_close->reason)) {
    return wait_for_wake();
  }
  constexpr std::uint64_t kAfterNormalClose = 1800;
  const std::uint64_t delay = entry.last_close && entry.last_close->reason == 1
                                  ? kAfterNormalClose
                                  : outbound_retry_delay(entry.failure_count);
  entry.next_retry_at = now + delay;
  return OutboundStep{Kind::WaitDelay, delay};
}

std::optional<GuildDialConfig> GuildService::claim_outbound_dial(std::string_view peer_key) {
  const std::lock_guard lock(peers_.mutex);
  const auto found = peers_.entries.find(peer_key);
  if (found == peers_.entries.end()) {
    return std::nullopt;
  }
  GuildPeerEntry& entry = found->second;
  if (!entry.config.enabled || entry.session || entry.dialling) {
    return std::nullopt;
  }
  entry.dialling = true;
  entry.dialled_before = true;
  entry.next_retry_at.reset();
  const StoredGuildPeer& config = entry.config;
  return GuildDialConfig{config.hostname,     config.remote_abbreviation, copy_secret(config.key),
                         config.connect_host, config.port,                config.enabled,
                         config.auto_reconnect};
}

void GuildService::finish_outbound_attempt(std::string_view peer_key, std::optional<GuildFailure> failure) {
  const std::lock_guard lock(peers_.mutex);
  const auto found = peers_.entries.find(peer_key);
  if (found == peers_.entries.end()) {
    return;
  }
  GuildPeerEntry& entry = found->second;
  entry.dialling = false;
  if (!failure) {
    return;
  }
  if (entry.failure_count < std::numeric_limits<std::uint32_t>::max()) {
    ++entry.failure_count;
  }
  entry.last_error = failure->detail;
  if (!entry.session) {
    entry.last_close = std::move(*failure);
  }
}

void GuildService::release_peer_session(std::string_view peer_key, bool only_if_ours,
                                        std::uint64_t generation, GuildFailure failure) {
  const std::lock_guard lock(peers_.mutex);
  const auto found = peers_.entries.find(peer_key);
  if (found == peers_.entries.end()) {
    return;
  }
  GuildPeerEntry& entry = found->second;
  if (only_if_ours && entry.session && entry.session->generation == generation) {
    entry.session.reset();
    entry.last_close = std::move(failure);
  } else if (!entry.session) {
    entry.last_close = std::move(failure);
  }
  if (entry.wake) {
    entry.wake->ring();
  }
}

bool GuildService::place_peer_session(std::string_view peer_key, GuildPeerSession session) {
  const std::lock_guard lock(peers_.mutex);
  const auto found = peers_.entries.find(peer_key);
  if (found == peers_.entries.end()) {
    return false;
  }
  guild_peers_detail::take_session(found->second, std::move(session));
  return true;
}

std::expected<std::uint64_t, protocol::GuildCloseReason>
GuildService::attach_peer_session(const GuildHandshakeOutcome& outcome, const GuildPeerSender& sender,
                                  std::shared_ptr<PeerCloseSignal> close_signal) {
  using protocol::GuildCloseKind;
  const auto refuse = [](GuildCloseKind kind) {
    return std::unexpected(protocol::GuildCloseReason::named(kind));
  };
  const GuildIdentity identity = local_identity();
  std::vector<std::string> cluster_servers;
  bool ineligible = false;
  {
    const std::shared_lock cluster_lock(cluster_mutex_);
    cluster_servers = cluster_servers_;
    ineligible = !ineligible_servers_.empty();
  }
  const std::uint64_t now = clock().unix_seconds();

  const std::lock_guard lock(peers_.mutex);
  const std::uint64_t generation = ++peers_.generations;
  const std::uint64_t sequence = ++peers_.sequences;
  const auto found = peers_.entries.find(outcome.peer_key);
  if (found == peers_.entries.end()) {
    return refuse(GuildCloseKind::NotRegistered);
  }
  GuildPeerEntry& entry = found->second;
  if (!entry.config.enabled) {
    return refuse(GuildCloseKind::PeerDisabled);
  }
  if (ineligible) {
    return refuse(GuildCloseKind::ClusterIneligible);
  }
  const std::string host = peer_key_of(entry.config.hostname);
  const bool same_cluster =
      host == peer_key_of(identity.server_name) ||
      std::any_of(cluster_servers.begin(), cluster_servers.end(),
                  [&host](const std::string& name) { return peer_key_of(name) == host; });
  if (same_cluster) {
    return refuse(GuildCloseKind::SameLinkCluster);
  }
  if (entry.session) {
    const GuildPeerSession& live = *entry.session;
    const bool new_wins = protocol::guild_pair_order(live.initiator_key, live.sequence, outcome.initiator_key,
                                                     sequence);
    if (!new_wins) {
      return refuse(GuildCloseKind::DuplicateConnection);
    }
    if (live.close_signal) {
      live.close_signal->set(PeerCloseRequest{protocol::GuildCloseReason::named(GuildCloseKind::DuplicateConnection),
                                              "duplicate"});
    }
  }
  if (parts_.sessions) {
    // Logins committed from here on wait until the peers are told of them.
    parts_.sessions->note_announcement_peers();
  }
  if (!send_attach_snapshot(sender, identity.server_name, cluster_servers,
                            AttachSnapshotSources{parts_.sessions.get(), parts_.directory.get(), &presence_})) {
    return refuse(GuildCloseKind::ResourceLimit);
  }
  if (std::ranges::find(outcome.capabilities, protocol::CapabilityCode::Chat) != outcome.capabilities.end() &&
      !send_shared_channels(sender, identity.server_name)) {
    return refuse(GuildCloseKind::ResourceLimit);
  }
  entry.config.remote_abbreviation =
      protocol::is_valid_server_label(outcome.abbreviation) ? outcome.abbreviation : std::string();
  GuildPeerSession session;
  session.generation = generation;
  session.sequence = sequence;
  session.initiator_key = outcome.initiator_key;
  session.direction = outcome.direction;
  session.capabilities = outcome.capabilities;
  session.connected_at = now;
  session.close_signal = std::move(close_signal);
  session.sender = sender;
  guild_peers_detail::take_session(entry, std::move(session));
  return generation;
}

bool GuildService::request_connect(std::string_view hostname) {
  const std::string key = peer_key_of(hostname);
  const std::lock_guard lock(peers_.mutex);
  const auto found = peers_.entries.find(key);
  if (found == peers_.entries.end()) {
    return false;
  }
  found->second.connect_now = true;
  if (found->second.wake) {
    found->second.wake->ring();
  }
  return true;
}

bool GuildService::mark_peer_stalled(std::string_view peer_key, std::uint64_t generation, bool stalled) {
  const std::lock_guard lock(peers_.mutex);
  const auto found = peers_.entries.find(peer_key);
  if (found == peers_.entries.end() || !found->second.session || found->second.session->generation != generation ||
      found->second.session->stalled == stalled) {
    return false;
  }
  found->second.session->stalled = stalled;
  return true;
}

admin_api::GuildPeerStatus GuildService::peer_status(std::string_view hostname) const {
  using State = admin_api::GuildPeerState;
  const std::string key = peer_key_of(hostname);
  const std::uint64_t now = clock().unix_seconds();
  admin_api::GuildPeerStatus status;
  // The figures come from the presence store, read before the peer table is locked (no
  // two of the service's locks at once).
  // A peer without a session relays nobody: 0 users and 0 files, figures like any other.
  status.users = presence_.peer_user_count(key);
  status.files = presence_.peer_shared_file_total(key);
  const std::lock_guard lock(peers_.mutex);
  const auto found = peers_.entries.find(key);
  if (found == peers_.entries.end()) {
    status.state = State::Idle;
    return status;
  }
  const GuildPeerEntry& entry = found->second;
  if (entry.session) {
    const GuildPeerSession& session = *entry.session;
    status.state = session.stalled ? State::Stalled : State::Connected;
    for (const protocol::CapabilityCode code : session.capabilities) {
      status.capabilities.push_back(guild_peers_detail::capability_document(code));
    }
    status.connected_since = session.connected_at;
    status.connected_seconds = now >= session.connected_at ? now - session.connected_at : 0;
    status.direction = session.direction == GuildDirection::Outbound ? admin_api::LinkDirection::Outbound
                                                                     : admin_api::LinkDirection::Inbound;
  } else if (!entry.config.enabled) {
    status.state = State::Disabled;
  } else if (entry.dialling) {
    status.state = State::Connecting;
  } else if (entry.next_retry_at) {
    status.state = State::Waiting;
  } else {
    status.state = State::Idle;
  }
  status.next_retry_at = entry.next_retry_at;
  if (entry.last_close) {
    status.last_close = guild_peers_detail::last_close_document(*entry.last_close);
  }
  status.last_error = entry.last_error;
  return status;
}

void GuildService::refresh_server_names() {
  std::vector<std::pair<std::string, std::string>> peers;
  {
    const std::lock_guard lock(peers_.mutex);
    for (const auto& [key, entry] : peers_.entries) {
      peers.emplace_back(entry.config.hostname, entry.config.remote_abbreviation);
    }
  }
  std::vector<std::string> names;
  const auto add = [&names](std::string_view name) {
    if (name.empty() || name == "-") {
      return;
    }
    std::string folded = encoding::unicode_lowercase(name);
    if (std::find(names.begin(), names.end(), folded) == names.end()) {
      names.push_back(std::move(folded));
    }
  };
  if (!peers.empty()) {
    const GuildIdentity identity = local_identity();
    add(identity.server_name);
    add(identity.short_label);
    for (const auto& [hostname, abbreviation] : peers) {
      add(hostname);
      add(abbreviation);
    }
  }
  const std::unique_lock lock(names_mutex_);
  reserved_names_ = NamePatternList(std::move(names));
}

std::vector<std::string> GuildService::reserved_server_names() const {
  const std::shared_lock lock(names_mutex_);
  return reserved_names_.entries();
}

bool GuildService::matches_name_pattern(std::string_view nick) const {
  const std::shared_lock lock(names_mutex_);
  return reserved_names_.matches(nick);
}

void GuildService::record_peer_event(GuildEventKind kind, std::string_view peer, GuildDirection direction,
                                     const std::optional<GuildFailure>& failure) const {
  if (!parts_.operation_log) {
    return;
  }
  GuildLinkEvent event;
  event.kind = kind;
  const bool info = kind == GuildEventKind::Dialing || kind == GuildEventKind::Connected ||
                    (kind == GuildEventKind::Disconnected && failure && failure->reason == 1);
  event.level = info ? OperationLevel::Info : OperationLevel::Warning;
  event.server = local_identity().server_name;
  event.peer = std::string(peer);
  event.outbound = direction == GuildDirection::Outbound;
  if (failure) {
    if (kind == GuildEventKind::Failed) {
      event.detail = failure->detail;
    } else if (kind == GuildEventKind::Refused || kind == GuildEventKind::Disconnected) {
      event.by = std::string(by_word(failure->by));
      event.reason = failure->reason;
    }
  }
  const std::string_view key = operation_event_key(OperationEventKind(event));
  if (!parts_.operation_log->record(OperationEventKind(std::move(event)))) {
    DiagnosticLine("KESTRUM_OPERATION_LOG_DEGRADED").field("event", key).emit();
  }
}

GuildService::SessionHold::~SessionHold() {
  if (guild_ != nullptr) {
    const std::lock_guard lock(guild_->running_mutex_);
    guild_->running_watch_.set(--guild_->running_);
  }
}

GuildService::SessionHold GuildService::hold_session() {
  const std::lock_guard lock(running_mutex_);
  running_watch_.set(++running_);
  return SessionHold(this);
}

std::size_t GuildService::running_sessions() const {
  const std::lock_guard lock(running_mutex_);
  return running_;
}

boost::asio::awaitable<bool> GuildService::wait_for_sessions(std::chrono::nanoseconds limit) {
  using namespace kestrum::race_operators;
  const GuildClock::time_point deadline =
      clock().now() + std::chrono::duration_cast<GuildClock::time_point::duration>(limit);
  WatchSubscription<std::size_t> watch =
      running_watch_.subscribe(co_await boost::asio::this_coro::executor);
  while (running_sessions() != 0) {
    if (clock().now() >= deadline) {
      co_return false;
    }
    auto changed = watch.changed();
    auto sleep = clock().sleep_until(deadline);
    const auto first = co_await (std::move(changed) || std::move(sleep));
    if (first.index() == 1) {
      co_return running_sessions() == 0;
    }
  }
  co_return true;
}

} // namespace kestrum

// The inbound sink's initial sync with a collision preview
// (apply_sync_snapshot_with_preview): prepared on
// copies and stored in one step under the ownership lock.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/network_user_projection.hpp"
#include "delivery/egress/return_routes.hpp"
#include "encoding/ascii_case.hpp"
#include "links/link_event_sinks.hpp"
#include "links/link_sink_operations.hpp"
#include "links/store/link_sync_preparation.hpp"
#include "links/sync/collision_cleanup_check.hpp"
#include "links/sync/inbound_channel_state.hpp"
#include "links/sync/link_sync_predicates.hpp"
#include "observability/operation_observers.hpp"
#include "registry/session_departure.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

namespace {

bool dump_has_rows(const LinkSyncDump& dump) {
  return dump.bans.has_value() || dump.users.has_value() || !dump.transfer_counts.empty();
}

} // namespace

struct LinkInboundSink::PreparedSync {
  LinkProjection projection;
  PreparedLinkedChannelState channels;
  // The users the membership notices show: the link's users after the sync, and those
  // that left it.
  std::vector<NetworkUserView> shown;
  ProjectedSync projected;
};

std::expected<std::shared_ptr<ChannelRegistry>, LinkSinkError>
LinkInboundSink::sync_channels() const {
  if (!handles_.network_users) {
    return std::unexpected(LinkSinkError::InboundSyncProjection);
  }
  std::shared_ptr<ChannelRegistry> channels =
      handles_.channels ? handles_.channels->upgrade() : nullptr;
  if (!channels) {
    return std::unexpected(LinkSinkError::InboundChannelDefinitionPrepare);
  }
  return channels;
}

std::expected<LinkInboundSink::PreparedSync, LinkSinkError>
LinkInboundSink::prepare_sync_held(SyncSnapshot& snapshot, std::int64_t link_id,
                                   std::vector<NetworkUserView> kept,
                                   const ProjectionClaims& claims,
                                   ChannelRegistry& channels) const {
  // The projection holds the directory lock until it is committed or dropped; the
  // channel preparation takes no lock, and the channel install runs after the commit,
  // so the two locks are never held together.
  LinkProjection projection =
      handles_.network_users->prepare_link_projection(link_id, std::move(kept), {}, claims);
  for (LinkRoute& route : snapshot.routes) {
    route.link_id = link_id;
    projection.set_route(std::move(route));
  }
  auto memberships = build_linked_user_channels(projection.link_users(), snapshot.memberships);
  if (!memberships) {
    return std::unexpected(LinkSinkError::InboundChannelDefinitionPrepare);
  }
  snapshot.channels.memberships = std::move(*memberships);
  snapshot.channels.claimed = projection.claimed_users();
  ProjectedSync projected;
  projected.definitions = snapshot.channels.definitions;
  for (const LinkedChannelGrant& grant : snapshot.channels.voice_grants) {
    if (is_link_name(grant.channel)) {
      projected.voiced_channels.insert(encoding::ascii_lowercase(grant.channel));
    }
  }
  auto prepared = channels.prepare_linked_channel_state(link_id, std::move(snapshot.channels));
  if (!prepared) {
    return std::unexpected(LinkSinkError::InboundChannelDefinitionPrepare);
  }
  projected.changed = projection.changed_users();
  std::vector<NetworkUserView> shown = projection.link_users();
  shown.insert(shown.end(), projected.changed.gone.begin(), projected.changed.gone.end());
  return PreparedSync{.projection = std::move(projection),
                      .channels = std::move(*prepared),
                      .shown = std::move(shown),
                      .projected = std::move(projected)};
}

LinkInboundSink::ProjectedSync
LinkInboundSink::commit_sync_held(PreparedSync prepared, ChannelRegistry& channels,
                                  std::span<const SessionHandle> leaving) const {
  ProjectedSync projected = std::move(prepared.projected);
  std::move(prepared.projection).commit();
  // Evicted local terminals leave their channels before the newcomers join them, so that
  // members see the part of the local user before the join of the remote one.
  for (const SessionHandle& handle : leaving) {
    std::optional<SessionDepartureResult> out = channels.take_session_out(handle);
    if (out && out->deliver_notices) {
      projected.part_notices.push_back(std::move(out->deliver_notices));
    }
  }
  LinkedMembershipChanges moved = channels.install_linked_channel_state(std::move(prepared.channels));
  const std::shared_ptr<GuildService> guild = handles_.guild ? handles_.guild->upgrade() : nullptr;
  // A channel that keeps its own settings keeps its topic too; one the sync created has
  // the definition's already.
  std::vector<LinkedChannelDefinition> winning;
  for (const LinkedChannelDefinition& definition : projected.definitions) {
    if (definition.apply_settings) {
      winning.push_back(definition);
    }
  }
  std::vector<std::string> retitled;
  projected.topic_notices =
      apply_linked_channel_topics(channels, guild.get(), winning, rich_text_topics(), &retitled);
  for (std::string& name : retitled) {
    if (std::ranges::find(moved.resettled, name) == moved.resettled.end()) {
      moved.resettled.push_back(std::move(name));
    }
  }
  projected.membership_notices = project_snapshot_memberships(
      channels, *handles_.network_users, moved, prepared.shown,
      handles_.remote_operator_notice && handles_.remote_operator_notice->load());
  projected.memberships = moved;
  return projected;
}

void LinkInboundSink::finish_sync(ProjectedSync projected, ChannelRegistry& channels) const {
  if (handles_.database) {
    if (!persist_linked_channel_voices(channel_persistence_, *handles_.database, channels,
                                       projected.voiced_channels)) {
      DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED initial-channel-voice-persistence").emit();
    }
    if (!persist_linked_channel_state(channel_persistence_, *handles_.database, channels,
                                      projected.definitions, handles_.language)) {
      DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED initial-channel-state-persistence").emit();
    }
  }
  for (std::move_only_function<void()>& deliver : projected.part_notices) {
    deliver();
  }
  if (!projected.membership_notices) {
    DiagnosticLine(fmt::format("KESTRUM_CHANNEL_MEMBERSHIP_DEGRADED {}",
                               error_text(projected.membership_notices.error())))
        .emit();
  } else {
    deliver_channel_notices(std::move(*projected.membership_notices));
  }
  deliver_channel_notices(std::move(projected.topic_notices));
  announce_evicted_users(projected.evicted);
  ChangedLinkUsers news = projected.changed;
  std::erase_if(news.arrived, [&](const NetworkUserView& user) {
    return projected.beside_local.contains(nick_key(user.name));
  });
  announce_sync_changes(news);
  // The users the sync brought are logged in as the link's later reports of users are,
  // and those it took away logged out, each by its server.
  for (const NetworkUserView& user : projected.changed.gone) {
    record_linked_session(handles_.operation_log.get(),
                          linked_session_user(projected.routes_before, user), false);
  }
  for (const NetworkUserView& user : projected.changed.arrived) {
    record_linked_session(handles_.operation_log.get(),
                          linked_session_user(*handles_.network_users, user), true);
  }
  // After the users themselves: a peer takes a join only of a user it was told of. A
  // user who left with the sync has been withdrawn already, its channels with it.
  if (const auto guild = handles_.guild ? handles_.guild->upgrade() : nullptr) {
    for (const auto& [changes, joined] : {std::pair{&projected.memberships.joined, true},
                                          std::pair{&projected.memberships.departed, false}}) {
      for (const LinkedMembershipChange& change : *changes) {
        for (const auto& [id, channel] : change.channels) {
          guild->relay_linked_membership(joined, change.nick, channel);
        }
      }
    }
  }
}

std::expected<std::variant<SyncApplied, SyncSnapshot>, LinkSinkError>
LinkInboundSink::apply_sync_snapshot_with_preview(const CollisionPreview& preview,
                                                  SyncSnapshot snapshot, std::int64_t link_id,
                                                  LinkSyncDeadline deadline) const {
  using Answer = std::variant<SyncApplied, SyncSnapshot>;
  const auto sync_registry = sync_channels();
  if (!sync_registry) {
    return std::unexpected(sync_registry.error());
  }
  const std::shared_ptr<ChannelRegistry>& channels = *sync_registry;
  // The preparation of the registered users runs before the ownership lock; only the
  // transaction runs under it.
  std::optional<PreparedLinkSyncDump> dump;
  if (dump_has_rows(snapshot.dump)) {
    if (!handles_.database) {
      return std::unexpected(LinkSinkError::InboundSyncPersistence);
    }
    // Every processor the process may use prepares rows; the caller's thread is one of them.
    const LinkSyncWorkers workers =
        handles_.pool ? link_sync_pool_workers(*handles_.pool, system_processor_count())
                      : LinkSyncWorkers{};
    auto prepared = prepare_link_sync_dump(*handles_.database, snapshot.dump, deadline, workers);
    if (!prepared) {
      return std::unexpected(LinkSinkError::InboundSyncPersistence);
    }
    dump = std::move(*prepared);
  }
  SessionRegistry& sessions = *handles_.sessions;
  SyncApplied applied;
  ProjectedSync projected;
  // Committed under the ownership lock; the evicted terminals' totals are settled after
  // it, since the settlement reads the directory.
  std::optional<LinkCollisionGuard> eviction;
  std::vector<std::pair<std::string, SessionHandle>> evicted_terminals;
  {
    const auto ownership = sessions.lock_lifecycle();
    const auto fresh = preview_locked(snapshot.users);
    if (!fresh) {
      return std::unexpected(fresh.error());
    }
    if (*fresh != preview) {
      return Answer(std::move(snapshot));
    }
    // Who holds each incoming nick here, in one read, before the registry is locked for
    // the eviction.
    std::vector<std::string> names;
    names.reserve(snapshot.users.size());
    for (const RemoteUserRecord& record : snapshot.users) {
      names.push_back(record.entry.name);
    }
    const auto [revision, presence] = sessions.lookup_local_sessions(names);
    (void)revision;
    std::set<std::string, std::less<>> held;
    for (std::size_t i = 0; i < names.size() && i < presence.size(); ++i) {
      if (presence[i] != LocalPresence::Absent) {
        held.insert(nick_key(names[i]));
      }
    }
    // The nicks the preview gives to the newcomers from their local holders, once each;
    // those whose holders are logins of the same user, who logged in later, are told so.
    std::vector<std::string> contested;
    std::vector<std::string> contested_list;
    std::set<std::string, std::less<>> contested_keys;
    std::vector<std::string> yielding;
    // The claims on nicks that entries of other servers hold, and the newcomers a holder
    // keeps the nick from.
    ProjectionClaims claims;
    std::set<std::string, std::less<>> kept_from;
    for (const CollisionEntry& entry : preview.entries) {
      std::string key = nick_key(entry.nick);
      switch (entry.claim) {
      case NickClaim::Share:
        claims.beside.insert(key);
        continue;
      case NickClaim::Yields:
        kept_from.insert(std::move(key));
        continue;
      case NickClaim::Takes:
        claims.displacing.insert(key);
        if (held.contains(key) && !contested_keys.contains(key)) {
          yielding.push_back(key);
        }
        break;
      case NickClaim::Clash:
        break;
      }
      if (held.contains(key) && contested_keys.insert(key).second) {
        contested.push_back(entry.nick);
        contested_list.push_back(std::move(key));
      }
    }
    // A nick a login that came first holds stays its; one a local session keeps holding
    // keeps its local owner, and a terminal of the same user joins it.
    std::vector<NetworkUserView> kept;
    std::set<std::string, std::less<>> beside_local;
    for (RemoteUserRecord& record : snapshot.users) {
      const std::string key = nick_key(record.entry.name);
      if (kept_from.contains(key) ||
          (held.contains(key) && !contested_keys.contains(key) && !claims.beside.contains(key))) {
        applied.skipped.push_back(std::move(record.entry.name));
        continue;
      }
      if (held.contains(key) && !contested_keys.contains(key)) {
        beside_local.insert(key);
      }
      record.entry.link_id = link_id;
      kept.push_back(std::move(record.entry));
    }

    // Prepared, changing nothing: the eviction (it holds the registry's locks until it is
    // committed or dropped), the directory tables and the channel state. No local
    // registration is withdrawn apart from these: the dump write below moves the
    // accounts' presence, and a local holder of a nick the peer's users take is either
    // ended here or kept beside them (the preview's multi-login answer) with its account.
    if (!contested.empty()) {
      const std::filesystem::path database_path =
          handles_.database ? handles_.database->path() : std::filesystem::path{};
      auto prepared = sessions.prepare_link_collisions(
          contested, database_path,
          name_taken_farewell(std::move(yielding), handles_.language, handles_.frame_payload_limit));
      if (!prepared) {
        return std::unexpected(LinkSinkError::LocalSessionCleanupPrepare);
      }
      eviction.emplace(std::move(*prepared));
    }
    std::vector<LinkRoute> routes_before = handles_.network_users->link_routes_sorted();
    auto prepared = prepare_sync_held(snapshot, link_id, std::move(kept), claims, *channels);
    if (!prepared) {
      return std::unexpected(prepared.error());
    }
    prepared->projected.routes_before = std::move(routes_before);
    // The peer's initial sync carries no backup-storage rows: the backup exchange starts
    // with its own hello once this sync is applied, and its records follow per link.
    const std::span<const CollisionTerminal> ending =
        eviction ? std::span<const CollisionTerminal>(eviction->terminals())
                 : std::span<const CollisionTerminal>();
    if (!cleanup_matches_contested(contested, ending)) {
      return std::unexpected(LinkSinkError::CollisionPreviewInvariant);
    }
    if (dump && !apply_prepared_link_sync_dump(*handles_.database, std::move(*dump), deadline)) {
      return std::unexpected(LinkSinkError::InboundSyncPersistence);
    }

    std::vector<RemoteDeparture> evicted;
    std::vector<SessionHandle> leaving;
    if (eviction) {
      for (auto& [nick, hidden] : SessionRegistry::local_display_names(*eviction, contested_list)) {
        evicted.push_back(RemoteDeparture{.nick = std::move(nick), .hidden = hidden});
      }
      for (const CollisionTerminal& terminal : eviction->terminals()) {
        leaving.push_back(terminal.handle);
        evicted_terminals.emplace_back(terminal.username_key, terminal.handle);
      }
      sessions.commit_link_collisions(*eviction);
    }
    projected = commit_sync_held(std::move(*prepared), *channels, leaving);
    projected.evicted = std::move(evicted);
    projected.beside_local = std::move(beside_local);
    applied.resettled_channels = projected.memberships.resettled;
  }
  finish_sync(std::move(projected), *channels);
  if (eviction) {
    sessions.settle_link_collisions(std::move(*eviction));
  }
  if (const auto egress = handles_.egress ? handles_.egress->upgrade() : nullptr) {
    for (const auto& [key, handle] : evicted_terminals) {
      forget_return_routes(*egress, key, handle);
    }
  }
  return Answer(std::move(applied));
}

void LinkInboundSink::announce_evicted_users(std::span<const RemoteDeparture> evicted) const {
  if (evicted.empty()) {
    return;
  }
  std::vector<LinkedUserRecord> offline;
  for (const RemoteDeparture& user : evicted) {
    LinkedUserRecord record;
    record.name = user.nick;
    offline.push_back(std::move(record));
  }
  record_online_rate_names(handles_.online_rate.get(), offline, false);
  announce_remote_departures(evicted);
}

void LinkInboundSink::announce_sync_changes(const ChangedLinkUsers& changed) const {
  std::vector<LinkedUserRecord> gone;
  std::vector<LinkedUserRecord> arrived;
  for (const NetworkUserView& user : changed.gone) {
    LinkedUserRecord record;
    record.name = user.name;
    record.link_speed = user.link_speed;
    gone.push_back(std::move(record));
  }
  for (const NetworkUserView& user : changed.arrived) {
    arrived.push_back(arrived_linked_record(user));
  }
  const auto hotlist = handles_.hotlist ? handles_.hotlist->upgrade() : nullptr;
  const auto guild = handles_.guild ? handles_.guild->upgrade() : nullptr;
  if (hotlist) {
    announce_remote_user_changes(*hotlist, gone, arrived, handles_.online_rate.get(), guild.get());
    return;
  }
  record_online_rate_names(handles_.online_rate.get(), gone, false);
  record_online_rate_names(handles_.online_rate.get(), arrived, true);
  for (const LinkedUserRecord& user : gone) {
    if (guild) {
      guild->announce_user_departure(user.name);
    }
  }
  for (const LinkedUserRecord& user : arrived) {
    if (guild) {
      guild->announce_user_update(user.name);
    }
  }
}

} // namespace kestrum

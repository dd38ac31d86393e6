// The inbound sink's initial sync, without a collision preview (slot 2) and with one
// (slot 5).

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/diagnostic_line.hpp"
#include "encoding/ascii_case.hpp"
#include "links/link_event_sinks.hpp"
#include "links/link_sink_operations.hpp"
#include "links/link_sync_predicates.hpp"
#include "links/sync/inbound_channel_state.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

namespace {

bool dump_has_rows(const LinkSyncDump& dump) {
  return dump.bans.has_value() || dump.users.has_value() || !dump.transfer_counts.empty();
}

} // namespace

std::expected<SyncApplied, LinkSinkError>
LinkInboundSink::apply_sync_snapshot(SyncSnapshot snapshot, std::int64_t link_id,
                                     LinkSyncDeadline deadline) const {
  if (!handles_.network_users) {
    return std::unexpected(LinkSinkError::InboundSyncProjection);
  }
  const std::shared_ptr<ChannelRegistry> channels =
      handles_.channels ? handles_.channels->upgrade() : nullptr;
  if (!channels) {
    return std::unexpected(LinkSinkError::InboundChannelDefinitionPrepare);
  }
  // The stored rows first: when they cannot be written nothing else changes.
  if (dump_has_rows(snapshot.dump)) {
    if (!handles_.database ||
        !apply_link_sync_dump(*handles_.database, std::move(snapshot.dump), deadline)) {
      return std::unexpected(LinkSinkError::InboundSyncPersistence);
    }
  }
  SessionRegistry& sessions = *handles_.sessions;
  SyncApplied applied;
  std::vector<NetworkUserView> kept;
  kept.reserve(snapshot.users.size());
  for (RemoteUserRecord& record : snapshot.users) {
    if (request_local_session_lookup(sessions, nick_key(record.entry.name))) {
      applied.skipped.push_back(std::move(record.entry.name));
      continue;
    }
    record.entry.link_id = link_id;
    kept.push_back(std::move(record.entry));
  }

  ProjectedSync projected;
  {
    const auto ownership = sessions.lock_lifecycle();
    auto done = project_sync_held(snapshot, link_id, std::move(kept), *channels);
    if (!done) {
      return std::unexpected(done.error());
    }
    projected = std::move(*done);
  }
  finish_sync(std::move(projected), *channels);
  return applied;
}

std::expected<LinkInboundSink::ProjectedSync, LinkSinkError>
LinkInboundSink::project_sync_held(SyncSnapshot& snapshot, std::int64_t link_id,
                                   std::vector<NetworkUserView> kept,
                                   ChannelRegistry& channels) const {
  // The projection holds the directory lock until it is committed or dropped; the
  // channel preparation takes no lock, and the channel install runs after the commit,
  // so the two locks are never held together.
  LinkProjection projection =
      handles_.network_users->prepare_link_projection(link_id, std::move(kept), {});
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
  // The users the membership notices show: the link's users after the sync, and those
  // that left it.
  std::vector<NetworkUserView> shown = projection.link_users();
  shown.insert(shown.end(), projected.changed.gone.begin(), projected.changed.gone.end());
  std::move(projection).commit();
  const LinkedMembershipChanges moved = channels.install_linked_channel_state(std::move(*prepared));
  const std::shared_ptr<GuildService> guild = handles_.guild ? handles_.guild->upgrade() : nullptr;
  projected.topic_notices =
      apply_linked_channel_topics(channels, guild.get(), projected.definitions, rich_text_topics());
  projected.membership_notices = project_snapshot_memberships(
      channels, *handles_.network_users, moved, shown,
      handles_.remote_operator_notice && handles_.remote_operator_notice->load());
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
  if (!projected.membership_notices) {
    DiagnosticLine(fmt::format("KESTRUM_CHANNEL_MEMBERSHIP_DEGRADED {}",
                               error_text(projected.membership_notices.error())))
        .emit();
  } else {
    deliver_channel_notices(std::move(*projected.membership_notices));
  }
  deliver_channel_notices(std::move(projected.topic_notices));
  announce_sync_changes(projected.changed);
}

std::expected<std::variant<SyncApplied, SyncSnapshot>, LinkSinkError>
LinkInboundSink::apply_sync_snapshot_with_preview(const CollisionPreview& preview,
                                                  SyncSnapshot snapshot, std::int64_t link_id,
                                                  LinkSyncDeadline deadline) const {
  using Answer = std::variant<SyncApplied, SyncSnapshot>;
  if (!handles_.network_users) {
    return std::unexpected(LinkSinkError::InboundSyncProjection);
  }
  const std::shared_ptr<ChannelRegistry> channels =
      handles_.channels ? handles_.channels->upgrade() : nullptr;
  if (!channels) {
    return std::unexpected(LinkSinkError::InboundChannelDefinitionPrepare);
  }
  // The hashing of the registered users runs before the ownership lock; only the
  // transaction runs under it.
  std::optional<PreparedLinkSyncDump> dump;
  if (dump_has_rows(snapshot.dump)) {
    if (!handles_.database) {
      return std::unexpected(LinkSinkError::InboundSyncPersistence);
    }
    auto prepared = prepare_link_sync_dump(*handles_.database, snapshot.dump, deadline);
    if (!prepared) {
      return std::unexpected(LinkSinkError::InboundSyncPersistence);
    }
    dump = std::move(*prepared);
  }
  SessionRegistry& sessions = *handles_.sessions;
  SyncApplied applied;
  std::vector<RemoteDeparture> ended;
  ProjectedSync projected;
  {
    const auto ownership = sessions.lock_lifecycle();
    const auto fresh = preview_locked(snapshot.users);
    if (!fresh) {
      return std::unexpected(fresh.error());
    }
    if (*fresh != preview) {
      return Answer(std::move(snapshot));
    }
    // Channel names are checked before anything is written.
    {
      std::vector<NetworkUserView> entries;
      for (const RemoteUserRecord& record : snapshot.users) {
        entries.push_back(record.entry);
      }
      auto memberships = build_linked_user_channels(entries, snapshot.memberships);
      if (!memberships) {
        return std::unexpected(LinkSinkError::InboundChannelDefinitionPrepare);
      }
      LinkedChannelSnapshot probe = snapshot.channels;
      probe.memberships = std::move(*memberships);
      if (!channels->prepare_linked_channel_state(link_id, std::move(probe))) {
        return std::unexpected(LinkSinkError::InboundChannelDefinitionPrepare);
      }
    }
    if (dump && !apply_prepared_link_sync_dump(*handles_.database, std::move(*dump), deadline)) {
      return std::unexpected(LinkSinkError::InboundSyncPersistence);
    }
    // The local holders the preview gives the nick away from go first.
    for (const CollisionEntry& entry : preview.entries) {
      const std::string key = nick_key(entry.nick);
      if (entry.may_share || !request_local_session_lookup(sessions, key)) {
        continue;
      }
      const std::optional<SessionSnapshot> preferred = sessions.snapshot_by_username(key);
      const auto cleaned = cleanup_local_sessions_held(sessions, entry.nick);
      if (!cleaned) {
        return std::unexpected(LinkSinkError::LocalSessionCleanup);
      }
      if (*cleaned && preferred) {
        ended.push_back(
            RemoteDeparture{.nick = preferred->identity.name, .hidden = preferred->identity.cloaked});
      }
    }
    // A nick a local session still holds keeps its local owner.
    std::vector<NetworkUserView> kept;
    for (RemoteUserRecord& record : snapshot.users) {
      if (request_local_session_lookup(sessions, nick_key(record.entry.name))) {
        applied.skipped.push_back(std::move(record.entry.name));
        continue;
      }
      record.entry.link_id = link_id;
      kept.push_back(std::move(record.entry));
    }
    auto done = project_sync_held(snapshot, link_id, std::move(kept), *channels);
    if (!done) {
      return std::unexpected(done.error());
    }
    projected = std::move(*done);
  }
  announce_remote_departures(ended);
  finish_sync(std::move(projected), *channels);
  return Answer(std::move(applied));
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
    LinkedUserRecord record;
    record.name = user.name;
    record.link_speed = user.link_speed;
    record.shared_files = user.shared_files;
    record.remote_origin = true;
    arrived.push_back(std::move(record));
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

// The inbound sink's initial sync without a collision preview (slot 2).

#include <utility>

#include "links/link_event_sinks.hpp"
#include "links/link_sink_operations.hpp"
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
  NetworkUserDirectory& directory = *handles_.network_users;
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

  ChangedLinkUsers changed;
  {
    const auto ownership = sessions.lock_lifecycle();
    // The projection holds the directory lock until it is committed or dropped; the
    // channel preparation takes no lock, and the channel install runs after the commit,
    // so the two locks are never held together.
    LinkProjection projection = directory.prepare_link_projection(link_id, std::move(kept), {});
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
    auto prepared = channels->prepare_linked_channel_state(link_id, std::move(snapshot.channels));
    if (!prepared) {
      return std::unexpected(LinkSinkError::InboundChannelDefinitionPrepare);
    }
    changed = projection.changed_users();
    std::move(projection).commit();
    (void)channels->install_linked_channel_state(std::move(*prepared));
  }
  announce_sync_changes(changed);
  return applied;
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
      guild->announce_user_update(user);
    }
  }
}

} // namespace kestrum

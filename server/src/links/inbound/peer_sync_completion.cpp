#include "links/inbound/peer_sync_completion.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/pool_or_inline.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "encoding/unicode_case.hpp"
#include "links/admission/linked_user_state.hpp"
#include "links/admission/remote_ban.hpp"
#include "links/frames/registered_account_row.hpp"
#include "links/frames/synced_channel_grant.hpp"
#include "links/inbound/linked_user_records.hpp"
#include "links/inbound/server_topology_messages.hpp"
#include "links/link_event_sinks.hpp"
#include "links/runtime/link_runtime_services.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "links/store/linked_server_repository.hpp"
#include "links/sync/link_sync_filters.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

using LoweredNicks = std::set<std::string>;

LinkRegisteredUserRow mirrored_row(RegisteredAccountRow& row, LinkDialect dialect) {
  LinkRegisteredUserRow mirrored;
  mirrored.level = row.level;
  mirrored.username = std::move(row.name);
  mirrored.password = std::string(row.credential.view());
  mirrored.downloads = static_cast<std::uint64_t>(std::max<std::int64_t>(row.count_a, 0));
  mirrored.uploads = static_cast<std::uint64_t>(std::max<std::int64_t>(row.count_b, 0));
  mirrored.last_ipv4 = static_cast<std::uint32_t>(row.number_c);
  mirrored.last_seen = static_cast<std::uint64_t>(std::max<std::int64_t>(row.time_1, 0));
  mirrored.state_bits = static_cast<std::uint64_t>(std::max<std::int64_t>(row.state, 0));
  mirrored.full_row = dialect == LinkDialect::RozuzUdo24;
  if (mirrored.full_row) {
    mirrored.created = static_cast<std::uint64_t>(std::max<std::int64_t>(row.time_2, 0));
    mirrored.created_by = std::move(row.text_a);
    mirrored.last_set_by = std::move(row.text_b);
  }
  if (row.tail) {
    mirrored.point_balance = *row.tail;
  }
  return mirrored;
}

// The users that stay, after the bans: the banned ones (with the ban to announce) come
// out of `users`. None when the lookup failed (logged; everybody stays).
struct Screened {
  std::vector<std::pair<std::string, LinkBanRow>> banned;
  LoweredNicks banned_nicks;
};

asio::awaitable<Screened> screen_users(std::shared_ptr<LinkInboundSink> sink,
                                       std::vector<RemoteUserRecord>& users,
                                       const std::optional<std::vector<LinkBanRow>>& sync_bans) {
  std::vector<std::pair<std::string, std::string>> checked; // nick, address
  for (const RemoteUserRecord& user : users) {
    if (remote_ban_applies(user.entry.level)) {
      checked.emplace_back(user.entry.name, remote_user_address_text(user.entry));
    }
  }
  Screened screened;
  if (checked.empty()) {
    co_return screened;
  }
  auto lookup = [sink, checked = std::move(checked), bans = sync_bans] {
    std::optional<std::vector<std::pair<std::string, LinkBanRow>>> found{std::in_place};
    const std::int64_t now = unix_time_now_secs();
    for (const auto& [nick, address] : checked) {
      std::optional<std::span<const LinkBanRow>> given;
      if (bans) {
        given.emplace(*bans);
      }
      auto ban = sink->find_inbound_ban(nick, address, now, given);
      if (!ban) {
        return std::optional<std::vector<std::pair<std::string, LinkBanRow>>>();
      }
      if (*ban) {
        found->emplace_back(nick, std::move(**ban));
      }
    }
    return found;
  };
  auto found = co_await run_on_pool_or_inline(sink->handles().pool, std::move(lookup));
  if (!found) {
    DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED initial-remote-ban-lookup").emit();
    co_return screened;
  }
  for (auto& [nick, ban] : *found) {
    screened.banned_nicks.insert(encoding::unicode_lowercase(nick));
    screened.banned.emplace_back(std::move(nick), std::move(ban));
  }
  std::erase_if(users, [&](const RemoteUserRecord& user) {
    return remote_ban_applies(user.entry.level) &&
           screened.banned_nicks.contains(encoding::unicode_lowercase(user.entry.name));
  });
  co_return screened;
}

bool is_banned_nick(const LoweredNicks& nicks, std::string_view nick) {
  return !nicks.empty() && nicks.contains(encoding::unicode_lowercase(nick));
}

// The banned users leave the sync's relays, channel members and operator and voice pairs.
void remove_banned_nicks(InboundSync& sync, const LoweredNicks& banned_nicks) {
  if (banned_nicks.empty()) {
    return;
  }
  remove_known_entries(sync.user_relays, banned_nicks);
  remove_known_entries(sync.member_relays, banned_nicks);
  for (auto& channel : sync.channel_members) {
    remove_known_names(channel.second.nicks, banned_nicks);
  }
  remove_known_members(sync.channel_operators, banned_nicks);
  remove_known_members(sync.channel_voices, banned_nicks);
}

SyncSnapshot snapshot_of(InboundSync& sync, std::vector<RemoteUserRecord> users,
                         const InboundLinkContext& link) {
  SyncSnapshot snapshot;
  snapshot.users = std::move(users);
  // Routes carry the link's text encoding, UTF-8 as the receive side reads it (see
  // record_route).
  snapshot.routes.push_back(LinkRoute{.link_slot = link.peer_server_id,
                                      .first_text = link.server_name,
                                      .second_text = sync.publications.peer_alias(),
                                      .text_encoding = kLinkRouteUtf8});
  for (const ServerPublication& publication : sync.publications.publications()) {
    snapshot.routes.push_back(LinkRoute{.link_slot = publication.server_id,
                                        .first_text = publication.host,
                                        .second_text = publication.alias,
                                        .text_encoding = kLinkRouteUtf8});
  }
  snapshot.dump.replace_all_bans = link.dialect == LinkDialect::Kestrum;
  snapshot.dump.bans = std::move(sync.ban_rows);
  if (sync.registered_rows && link.dialect != LinkDialect::Kestrum) {
    std::vector<LinkRegisteredUserRow>& rows = snapshot.dump.users.emplace();
    for (RegisteredAccountRow& row : *sync.registered_rows) {
      rows.push_back(mirrored_row(row, link.dialect));
    }
    snapshot.dump.users_complete = rows.size() < kSyncRegisteredCutRows;
    sync.registered_rows.reset();
  }
  NameGroups<std::string> memberships; // each member's channels
  for (LinkChannelDefinition& channel : sync.channels) {
    // At a link-up the dialled side's channel wins, the side that dialled takes it; the
    // rights of both sides stay.
    channel.definition.apply_settings = !sync.inbound;
    channel.definition.merge_lists = true;
    const auto members = sync.channel_members.find(channel.key);
    if (members != sync.channel_members.end()) {
      for (const std::string& nick : members->second.nicks) {
        group_values_by_name(memberships, nick, channel.definition.name);
      }
    }
    snapshot.channels.definitions.push_back(std::move(channel.definition));
  }
  for (auto& [folded, group] : memberships) {
    snapshot.memberships.push_back(LinkedChannelMembership{std::move(group.name), std::move(group.values)});
  }
  // Copied: the pairs go on to the other links once the sync is applied.
  for (const ChannelMemberPair& pair : sync.channel_operators) {
    snapshot.channels.operator_grants.push_back({pair.channel, pair.nick});
  }
  for (const ChannelMemberPair& pair : sync.channel_voices) {
    snapshot.channels.voice_grants.push_back({pair.channel, pair.nick});
  }
  return snapshot;
}

void commit_degraded(LinkSinkError error) {
  DiagnosticLine("KESTRUM_SERVER_LINK_SYNC_DEGRADED")
      .field("error_id", "initial-sync-commit-" + std::string(error_text(error)))
      .emit();
}

// Slots 3 and 5 until a preview holds; none when the sync cannot be applied.
asio::awaitable<std::optional<SyncApplied>> apply_snapshot(std::shared_ptr<LinkInboundSink> sink,
                                                           SyncSnapshot snapshot,
                                                           std::int64_t link_id,
                                                           LinkDeadline deadline) {
  BlockingPool* pool = sink->handles().pool;
  for (int attempt = 0; attempt < kLinkedStateAttempts; ++attempt) {
    if (attempt > 0) {
      const auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::nullopt;
    }
    auto take_preview = [sink, &snapshot] { return sink->preview_user_collisions(snapshot.users); };
    auto preview = co_await run_on_pool_or_inline(pool, std::move(take_preview));
    if (!preview) {
      commit_degraded(preview.error());
      co_return std::nullopt;
    }
    auto apply = [sink, &preview, &snapshot, link_id, deadline] {
      return sink->apply_sync_snapshot_with_preview(*preview, std::move(snapshot), link_id,
                                                    LinkSyncDeadline{deadline});
    };
    auto applied = co_await run_on_pool_or_inline(pool, std::move(apply));
    if (!applied) {
      commit_degraded(applied.error());
      co_return std::nullopt;
    }
    if (std::holds_alternative<SyncApplied>(*applied)) {
      co_return std::get<SyncApplied>(std::move(*applied));
    }
    snapshot = std::get<SyncSnapshot>(std::move(*applied));
  }
  co_return std::nullopt;
}

// What changed in the linked network while the link was syncing, after this server's
// burst was built: the changes the publication table cached for the link, oldest first,
// each naming the pending entry prepared for it, so the commit sends them to the peer
// (without, a server that came or went meanwhile would never reach it). A change about
// a server the peer itself now carries is not sent back to it.
std::vector<SyncCommitEvent> changes_since_burst(ServerPublicationTable& table,
                                                 const LinkRegistry& registry,
                                                 const std::string& server_name) {
  std::vector<SyncCommitEvent> events;
  const LinkSession* session = registry.session(server_name);
  if (session == nullptr) {
    return events;
  }
  const std::vector<PublicationCacheEntry> cache = table.take_link_cache(server_name);
  // What the burst told the peer against what the table holds now: a server that came
  // back as it was sent, or came and went, is nothing the peer needs to hear.
  SyncRecords sent;
  SyncRecords now;
  for (const PublicationCacheEntry& entry : cache) {
    if (entry.sent) {
      sent.emplace(entry.server_id, *entry.sent);
    }
    if (entry.publication) {
      now.emplace(entry.server_id, *entry.publication);
    }
  }
  for (const PublicationCacheEntry& change : cache) {
    if (change.frame.message_type == 0) {
      continue; // what the burst itself sent
    }
    const SyncItem item = change.publication ? SyncItem{*change.publication}
                                             : SyncItem{SyncRemoval{change.server_id}};
    if (!sync_record_needs_apply(sent, now, item)) {
      continue;
    }
    const std::string* route = registry.topology().route_of(change.server_id);
    if (route != nullptr && *route == server_name) {
      continue;
    }
    const auto pending = std::ranges::find(session->pending, change.server_id,
                                           &PendingTopologyEntry::entry_id);
    if (pending != session->pending.end()) {
      events.push_back(SyncCommitEvent{pending->origin_id, pending->inner.message_type,
                                       std::string(pending->inner.payload.view())});
    }
  }
  return events;
}

// Why a server of the sync is left out, by the table's verdict, in the words the live
// publications' lines use.
std::string_view sync_publication_refusal(std::uint8_t verdict) {
  switch (verdict) {
  case kPublicationNoPrimary:
    return "unknown-peer";
  case kPublicationUnknownParent:
    return "unknown-parent-handle";
  case kPublicationDuplicateId:
    return "duplicate-handle";
  default:
    return "not-applied";
  }
}

// A host and the alias the sync gave it, for the stored link list.
using SyncAliases = std::vector<std::pair<std::string, std::string>>;

// The peer's alias and servers into the publication table and the topology, then the
// session synchronized; false when the link is no longer current. `aliases` gets the
// aliases of the servers this link now carries, the peer's first.
bool install_publications(ServerLinkRuntime& runtime, const InboundLinkContext& link,
                          const SyncPublications& publications, SyncAliases& aliases) {
  return runtime.with_publications([&](ServerPublicationTable& table) {
    if (!publications.peer_alias().empty() &&
        table.set_publication_alias(link.server_name, link.generation, link.peer_server_id,
                                    publications.peer_alias(), publications.peer_alias_flag())) {
      if (const ServerPublication* peer = table.find_server_id(link.peer_server_id)) {
        aliases.emplace_back(peer->host, publications.peer_alias());
      }
    }
    LinkRegistryGuard guard = runtime.registry().lock();
    const LinkSession* session = guard->session(link.server_name);
    if (session == nullptr || session->generation != link.generation ||
        session->state != LinkSessionState::Syncing) {
      return false;
    }
    for (const ServerPublication& publication : publications.publications()) {
      const std::uint8_t verdict = table.check_further_publication(link.server_name, publication);
      if (verdict != kPublicationAcceptable) {
        log_link_sync_discarded(protocol::wire(protocol::MessageType::LinkServerPublication),
                                sync_publication_refusal(verdict));
        continue;
      }
      const ServerPublication* parent = table.find_server_id(publication.parent_id);
      std::optional<std::string> parent_host;
      if (parent != nullptr) {
        parent_host = parent->host;
      }
      if (table.add_further_publication(link.server_name, publication) &&
          !publication.alias.empty()) {
        aliases.emplace_back(publication.host, publication.alias);
      }
      if (!route_linked_server(*guard, link.server_name, publication, parent_host)) {
        DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED live-server-route").emit();
      }
    }
    SyncCommitRequest request;
    request.guard_token = guard.token();
    request.server_name = link.server_name;
    request.topology = guard->topology();
    request.events = changes_since_burst(table, *guard, link.server_name);
    if (!commit_synchronization(std::move(guard), std::move(request)).has_value()) {
      aliases.clear();
      return false;
    }
    return true;
  });
}

// The aliases of a committed sync go to the stored link list, as a live 8029's do; the
// list holds only the servers it has rows for, so the others change nothing.
asio::awaitable<void> store_sync_aliases(const ServerLinkRuntime& runtime, SyncAliases aliases) {
  const std::shared_ptr<const LinkedServerRepository>& store = runtime.store();
  if (!store || aliases.empty()) {
    co_return;
  }
  auto write = [store, aliases = std::move(aliases)] {
    for (const auto& [host, alias] : aliases) {
      store->write_alias(host, alias);
    }
    return true;
  };
  (void)co_await run_on_pool_or_inline(runtime.pool(), std::move(write));
}

void send_relays(ServerLinkRuntime& runtime, std::vector<PendingSyncRelay>& relays) {
  LinkRegistryGuard guard = runtime.registry().lock();
  for (PendingSyncRelay& relay : relays) {
    for (LinkDelivery& delivery : relay.deliveries) {
      guard->send_or_hold(delivery.server_name, delivery.generation, std::move(delivery.frame));
    }
  }
}

// The operator and voice pairs the sync gave the peer's members, for the other links, of
// the members still behind this link. A server beyond takes them as a server linked to
// the peer directly takes them from its own sync, without a word to its members; a live
// 8010 or 8009 instead tells them that a server gave a right. So the pairs go marked as
// a sync's (synced_channel_grant.hpp), from the peer's handle, whose channel gives them,
// and after the members they name, which the servers beyond must know first. A peer of
// an older build reads the first five fields as a grant made now: it ends with the same
// rights and tells its members that the peer's server gave them.
void pass_on_channel_grants(ServerLinkRuntime& runtime, const LinkInboundSink& sink,
                            const InboundLinkContext& link, const InboundSync& sync) {
  const auto link_id = static_cast<std::int64_t>(link.generation);
  std::vector<LinkFrame> grants;
  for (const bool operator_rights : {true, false}) {
    for (const ChannelMemberPair& pair :
         operator_rights ? sync.channel_operators : sync.channel_voices) {
      const auto behind = sink.user_on_link(pair.nick, link_id);
      if (behind && *behind) {
        grants.push_back(
            synced_channel_grant(operator_rights, pair.channel, pair.nick, link.peer_server_id));
      }
    }
  }
  if (grants.empty()) {
    return;
  }
  LinkRegistryGuard guard = runtime.registry().lock();
  for (const LinkFrame& grant : grants) {
    std::optional<std::vector<LinkDelivery>> deliveries = guard->broadcast_with_exclusions(
        link.peer_server_id, grant, link.server_name, LinkDialect::Kestrum);
    if (!deliveries) {
      DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED initial-channel-grant-forward").emit();
      continue;
    }
    for (LinkDelivery& delivery : *deliveries) {
      guard->send_or_hold(delivery.server_name, delivery.generation, std::move(delivery.frame));
    }
  }
}

} // namespace

asio::awaitable<bool> complete_peer_sync(InboundLinkContext link, LinkDeadline deadline,
                                         InboundSync sync) {
  const std::shared_ptr<ServerLinkRuntime> runtime = link.desk->shared_runtime();
  const std::optional<SemaphorePermit> change = co_await link.desk->change_lock().acquire();
  if (!change) {
    co_return false;
  }
  // Without a sink there is no local state to apply the users and channels to; the
  // servers are still installed and the session committed.
  const std::shared_ptr<LinkInboundSink> sink = runtime->inbound();
  const auto link_id = static_cast<std::int64_t>(link.generation);
  Screened screened;
  std::optional<std::vector<RegisteredAccountRow>> merged;
  SyncApplied applied;
  if (sink) {
    std::vector<RemoteUserRecord> users;
    users.reserve(sync.user_records.size());
    for (const LinkUserRecord& record : sync.user_records) {
      users.push_back(remote_user_from_link_record(record, link.generation));
    }
    screened = co_await screen_users(sink, users, sync.ban_rows);
    if (link.dialect == LinkDialect::Kestrum) {
      merged = std::move(sync.registered_rows);
      sync.registered_rows.reset();
    }
    remove_banned_nicks(sync, screened.banned_nicks);
    SyncSnapshot snapshot = snapshot_of(sync, std::move(users), link);
    std::optional<SyncApplied> done = co_await apply_snapshot(sink, std::move(snapshot), link_id, deadline);
    if (!done) {
      co_return false;
    }
    applied = std::move(*done);
  } else if (std::chrono::steady_clock::now() >= deadline) {
    co_return false;
  }
  SyncAliases aliases;
  if (!install_publications(*runtime, link, sync.publications, aliases)) {
    co_return false;
  }
  co_await store_sync_aliases(*runtime, std::move(aliases));
  if (!sink) {
    co_return true;
  }
  // The channels the sync changed here: the servers behind this one take them as they
  // now are, before the rights passed on below.
  if (!applied.resettled_channels.empty() &&
      !runtime->announce_channels_now(sink->channel_entries(applied.resettled_channels),
                                      link.server_name)) {
    DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED initial-channel-forward").emit();
  }

  const LoweredNicks& banned_nicks = screened.banned_nicks;
  const std::int32_t own_id = runtime->own_server_id().value_or(0);
  for (const auto& [nick, ban] : screened.banned) {
    (void)announce_remote_ban(*runtime, nick, ban, own_id, true);
  }
  std::erase_if(sync.user_relays, [&](const PendingSyncRelay& relay) {
    const auto behind = sink->user_on_link(relay.name, link_id);
    return !behind || !*behind;
  });
  std::erase_if(sync.channel_relays, [&](const PendingSyncRelay& relay) {
    const auto defined = sink->channel_defined_by_link(link_id, relay.name);
    return !defined || !*defined;
  });
  std::erase_if(sync.member_relays, [&](const PendingSyncRelay& relay) {
    const auto behind = sink->user_on_link(relay.name, link_id);
    return !behind || !*behind;
  });
  send_relays(*runtime, sync.user_relays);
  send_relays(*runtime, sync.channel_relays);
  send_relays(*runtime, sync.member_relays);
  pass_on_channel_grants(*runtime, *sink, link, sync);
  for (LinkedPointBalance& item : sync.point_balances) {
    if (!is_banned_nick(banned_nicks, item.nick)) {
      co_await deliver_linked_point_balance(runtime, link.generation, std::move(item));
    }
  }
  if (merged && !merged->empty()) {
    start_registered_merge(runtime, link.peer_server_id, std::move(*merged));
  }
  co_return true;
}

} // namespace kestrum

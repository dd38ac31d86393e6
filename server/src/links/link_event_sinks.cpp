/*
 * Carries out the inbound sink's operations that mostly resolve handles and pass the work to a
 * free function. A service behind a cell is upgraded to a strong reference at the time of the call
 * and kept for the length of the work, because it may be wired late or be gone again. When a
 * needed handle is missing, an operation fails with its label, gives an empty or zero answer, or
 * does nothing. In the channel operations, guild messages, topics, stored rows and notices follow
 * only once the live change has succeeded.
 */
#include "links/link_event_sinks.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "delivery/egress/return_routes.hpp"
#include "guild/guild_service.hpp"
#include "links/sync/inbound_channel_state.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

boost::asio::awaitable<void>
LinkInboundSink::linked_point_balance(LinkedPointBalanceReport report) const {
  // The handles are copied first: the sink may be released by its link task while the
  // store work is still running on the pool.
  const auto points = handles_.points;
  const auto directory = handles_.directory;
  if (!points || !directory || handles_.pool == nullptr) {
    co_return; // a sink without a points store keeps no balances
  }
  // The coroutine's own copies keep the store and the directory alive across the suspension. The
  // pool is a plain pointer read before it, and nothing of the sink is touched afterwards.
  co_await apply_linked_point_balance_report(*handles_.pool, *points, *directory,
                                             std::move(report));
}

SyncBudget sync_budget_of(const LinkSinkHandles& handles, const LinkRuntimeSettings& start) {
  // The strong reference keeps the counter alive while it is read. An empty or expired cell counts
  // as capacity 0, not as an error.
  const auto cell = handles.session_capacity ? handles.session_capacity->upgrade() : nullptr;
  const std::uint64_t capacity = cell ? cell->load() : 0;
  // Live settings replace the start settings as a whole and are copied for this one call, so a
  // later change shows in the next budget.
  const LinkRuntimeSettings live = handles.link_settings ? handles.link_settings->get() : start;
  return kestrum::sync_budget(capacity, handles.frame_payload_limit, live);
}

SyncBudget LinkInboundSink::sync_budget() const { return sync_budget_of(handles_, settings_); }

std::expected<void, LinkSinkError>
LinkInboundSink::apply_server_stats(std::int32_t server, std::int64_t link_id,
                                    LinkStatisticsUpdate stats, bool create) const {
  if (!handles_.network_users) {
    return std::unexpected(LinkSinkError::InboundStatsProjection);
  }
  // The namespace must be spelled out here and in the like-named calls below: inside the class the
  // bare name finds the member itself and hides the free function.
  return kestrum::apply_server_stats(*handles_.network_users, server, link_id, stats, create);
}

std::expected<void, LinkSinkError> LinkInboundSink::set_route_alias(std::int32_t server,
                                                                    std::int64_t link_id,
                                                                    std::string alias) const {
  if (!handles_.network_users) {
    return std::unexpected(LinkSinkError::InboundServerAliasProjection);
  }
  return kestrum::set_route_alias(*handles_.network_users, server, link_id, std::move(alias));
}

std::expected<void, LinkSinkError> LinkInboundSink::record_route(std::int32_t server,
                                                                 std::int64_t link_id,
                                                                 std::string name,
                                                                 std::string alias,
                                                                 std::uint32_t flags) const {
  if (!handles_.network_users) {
    return std::unexpected(LinkSinkError::InboundServerNameProjection);
  }
  // This step reports no result, so the missing directory above is the sole failure a caller can
  // get from here.
  kestrum::record_route(*handles_.network_users, server, link_id, std::move(name), std::move(alias),
                        flags);
  return {};
}

std::expected<ChannelPresenceOutcome, LinkSinkError>
LinkInboundSink::apply_channel_presence(std::int32_t server, std::int64_t link_id,
                                        std::string_view nick, std::string_view channel,
                                        bool join) const {
  const std::shared_ptr<ChannelRegistry> channels =
      handles_.channels ? handles_.channels->upgrade() : nullptr;
  // The directory and the sessions are checked before the channel registry, so a sink that lacks
  // all of them answers InboundSyncProjection. InboundChannelPresence means that just the channel
  // registry is absent.
  if (!handles_.network_users || !handles_.sessions) {
    return std::unexpected(LinkSinkError::InboundSyncProjection);
  }
  if (!channels) {
    return std::unexpected(LinkSinkError::InboundChannelPresence);
  }
  // Read once per call, so a switch flipped meanwhile takes effect with the next presence change.
  // A null handle means no notice.
  const bool operator_notice =
      handles_.remote_operator_notice && handles_.remote_operator_notice->load();
  auto applied = kestrum::apply_channel_presence(*handles_.sessions->lifecycle_mutex(),
                                                 *handles_.network_users, *channels, server,
                                                 link_id, nick, channel, join, operator_notice);
  // The guild peers hear of the change as of a user of this server's own (a shared
  // channel only); a user still in the channel on another link changed nothing for them.
  if (applied && applied->status == ChannelPresenceStatus::Changed) {
    // A missing guild skips just the relay; the outcome goes back to the caller unchanged.
    if (const auto guild = handles_.guild ? handles_.guild->upgrade() : nullptr) {
      guild->relay_linked_membership(join, nick, channel);
    }
  }
  return applied;
}

std::expected<bool, LinkSinkError>
LinkInboundSink::apply_channel_definition(std::int64_t link_id,
                                          const LinkedChannelDefinition& definition) const {
  const std::shared_ptr<ChannelRegistry> channels =
      handles_.channels ? handles_.channels->upgrade() : nullptr;
  if (!channels) {
    return std::unexpected(LinkSinkError::InboundChannelDefinition);
  }
  auto changed = kestrum::apply_channel_definition(*channels, link_id, definition);
  // This tests for an error, not for the bool inside. A definition applied with the answer false
  // still goes on to the topic and the store below, while a failed one returns before either is
  // touched.
  if (!changed) {
    return changed;
  }
  // Views the caller's definition as a list of one without copying it, for the helpers that take a
  // span. It must not be kept beyond this call.
  const std::span<const LinkedChannelDefinition> one(&definition, 1);
  const std::shared_ptr<GuildService> guild = handles_.guild ? handles_.guild->upgrade() : nullptr;
  // The topic is set before the row is stored, so the store step sees the registry with the new
  // topic in place. `guild` stays a named local because the helper gets a bare pointer, which is
  // null while there is no guild.
  std::vector<ChannelNotification> notices =
      apply_linked_channel_topics(*channels, guild.get(), one, rich_text_topics());
  // Without a database the store is skipped and no line is written. A failed store is logged and
  // does not change the returned result.
  if (handles_.database &&
      !persist_linked_channel_state(channel_persistence_, *handles_.database, *channels, one,
                                    handles_.language)) {
    DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED channel-state-persistence").emit();
  }
  // Delivered last, whether or not the store succeeded, since the live topic has changed either
  // way.
  deliver_channel_notices(std::move(notices));
  return changed;
}

std::vector<ChannelSyncEntry>
LinkInboundSink::channel_entries(std::span<const std::string> names) const {
  const std::shared_ptr<ChannelRegistry> channels =
      handles_.channels ? handles_.channels->upgrade() : nullptr;
  return channels ? channels->channel_sync_entries(names) : std::vector<ChannelSyncEntry>{};
}

bool LinkInboundSink::rich_text_topics() const noexcept {
  return handles_.rich_text_topics && handles_.rich_text_topics->load();
}

void LinkInboundSink::refresh_local_holder(std::string_view nick) const {
  const std::shared_ptr<ChannelRegistry> channels =
      handles_.channels ? handles_.channels->upgrade() : nullptr;
  if (channels) {
    // Needs `sessions` to be set, as the handle struct requires; it is used without a check. The
    // guild may be null.
    refresh_local_share_display(*handles_.sessions, *channels,
                                handles_.guild ? handles_.guild->upgrade() : nullptr, nick);
  }
}

void LinkInboundSink::refresh_after_departures(std::span<const NetworkUserView> users) const {
  if (users.empty()) {
    return;
  }
  // Upgraded once before the loop, so all users in the list are handled with the same services
  // even if a cell expires meanwhile.
  const std::shared_ptr<ChannelRegistry> channels =
      handles_.channels ? handles_.channels->upgrade() : nullptr;
  const std::shared_ptr<UserEgress> egress = handles_.egress ? handles_.egress->upgrade() : nullptr;
  const std::shared_ptr<GuildService> guild = handles_.guild ? handles_.guild->upgrade() : nullptr;
  std::set<std::string, std::less<>> seen;
  for (const NetworkUserView& user : users) {
    // Handles each nick once, under the first spelling met: three entries with the same key, from
    // three servers, give one refresh and one clearing of return routes.
    if (!seen.insert(nick_key(user.name)).second) {
      continue;
    }
    if (channels) {
      refresh_local_share_display(*handles_.sessions, *channels, guild, user.name);
    }
    // Independent of the step above: with the channel registry gone, the return routes are still
    // cleared, and the other way round.
    if (egress) {
      forget_return_routes(*egress, user.name, std::nullopt);
    }
  }
}

std::expected<bool, LinkSinkError>
LinkInboundSink::channel_defined_by_link(std::int64_t link_id, std::string_view channel) const {
  const std::shared_ptr<ChannelRegistry> channels =
      handles_.channels ? handles_.channels->upgrade() : nullptr;
  // A missing registry is an error and not the answer false, so the caller can tell "not defined
  // by this link" from "cannot say".
  if (!channels) {
    return std::unexpected(LinkSinkError::InboundChannelDefinition);
  }
  return kestrum::channel_defined_by_link(*channels, link_id, channel);
}

std::expected<bool, LinkSinkError> LinkInboundSink::user_on_link(std::string_view nick,
                                                                 std::int64_t link_id) const {
  // As above, an absent directory gives a label, which keeps it apart from a user who is not on
  // the link.
  if (!handles_.network_users) {
    return std::unexpected(LinkSinkError::InboundSyncProjection);
  }
  return kestrum::user_on_link(*handles_.network_users, nick, link_id);
}

} // namespace kestrum

// The inbound sink's departures: a link gone (drop_link_users), a server behind a link
// gone offline (drop_offline_server), and a user a linked server reports gone
// (kick_remote_user: its logout there, or a kill).

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "delivery/transfers/departed_transfer_totals.hpp"
#include "links/link_event_sinks.hpp"
#include "links/link_sink_operations.hpp"
#include "links/sync/inbound_channel_state.hpp"
#include "observability/operation_log.hpp"
#include "observability/operation_observers.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

std::vector<NetworkUserView>
LinkInboundSink::departed_for_good(std::vector<NetworkUserView> removed) const {
  std::set<std::string, std::less<>> seen;
  std::vector<NetworkUserView> departed;
  for (NetworkUserView& record : removed) {
    if (!seen.insert(nick_key(record.name)).second) {
      continue;
    }
    if (!is_nick_known(*handles_.sessions, *handles_.network_users, record.name)) {
      departed.push_back(std::move(record));
    }
  }
  return departed;
}

void LinkInboundSink::settle_departures(std::span<const NetworkUserView> departed) const {
  if (departed.empty()) {
    return;
  }
  if (handles_.database) {
    settle_departed_transfer_totals(*handles_.database, *handles_.network_users, departed);
  }
  std::vector<LinkedUserRecord> records;
  records.reserve(departed.size());
  for (const NetworkUserView& user : departed) {
    LinkedUserRecord record;
    record.name = user.name;
    record.link_speed = user.link_speed;
    records.push_back(std::move(record));
  }
  record_online_rate_names(handles_.online_rate.get(), records, false);
  const auto hotlist = handles_.hotlist ? handles_.hotlist->upgrade() : nullptr;
  const auto guild = handles_.guild ? handles_.guild->upgrade() : nullptr;
  for (const NetworkUserView& user : departed) {
    if (hotlist) {
      hotlist->notify_hotlist_watchers(user.name, false, 0);
    }
    if (guild) {
      guild->announce_user_departure(user.name);
    }
  }
}

void LinkInboundSink::drop_link_entries(std::int64_t link_id, std::optional<std::int32_t> server) const {
  if (!handles_.network_users) {
    DiagnosticLine(server ? "KESTRUM_SERVER_LINK_DEGRADED offline-server-snapshot"
                          : "KESTRUM_SERVER_LINK_DEGRADED disconnect-snapshot")
        .emit();
    return;
  }
  const std::shared_ptr<ChannelRegistry> channels =
      handles_.channels ? handles_.channels->upgrade() : nullptr;
  std::vector<NetworkUserView> removed;
  std::vector<ChannelNotification> notices;
  // The routes go with the users: each departure is named by the server it was on.
  std::vector<LinkRoute> routes;
  {
    const auto ownership = handles_.sessions->lock_lifecycle();
    routes = handles_.network_users->link_routes_sorted();
    removed = handles_.network_users->remove_link_entries_held(link_id, server);
    if (channels && !removed.empty()) {
      notices = channels->linked_departure_notices(removed);
    }
  }
  deliver_channel_notices(std::move(notices));
  // Each user the link or server took away leaves like one its server reported gone.
  for (const NetworkUserView& user : removed) {
    record_linked_session(handles_.operation_log.get(), linked_session_user(routes, user), false);
  }
  refresh_after_departures(removed);
  settle_departures(departed_for_good(std::move(removed)));
}

void LinkInboundSink::drop_link_users(std::int64_t link_id) const {
  drop_link_entries(link_id, std::nullopt);
}

void LinkInboundSink::drop_offline_server(std::int32_t server, std::int64_t link_id) const {
  drop_link_entries(link_id, server);
}

std::expected<void, LinkSinkError> LinkInboundSink::kick_remote_user(std::string_view nick,
                                                                     std::int32_t server) const {
  if (!handles_.network_users) {
    return std::unexpected(LinkSinkError::InboundSyncProjection);
  }
  NetworkUserDirectory& directory = *handles_.network_users;
  SessionRegistry& sessions = *handles_.sessions;
  const std::shared_ptr<ChannelRegistry> channels =
      handles_.channels ? handles_.channels->upgrade() : nullptr;

  // Removes what `take` takes out of the directory under the ownership lock, with the
  // channel notices built there; delivers and records after it.
  auto remove = [&](auto take) {
    std::vector<NetworkUserView> removed;
    std::vector<ChannelNotification> notices;
    {
      const auto ownership = sessions.lock_lifecycle();
      removed = take();
      if (channels && !removed.empty()) {
        notices = channels->linked_departure_notices(removed);
      }
    }
    deliver_channel_notices(std::move(notices));
    // The report is the same for a user's own logout and for an operator's kill on its
    // server: only a kill seen here (marked on the entry) is recorded as one.
    for (const NetworkUserView& user : removed) {
      record_linked_session(handles_.operation_log.get(), linked_session_user(directory, user),
                            false);
    }
    refresh_after_departures(removed);
    return removed;
  };

  bool kept_elsewhere = false;
  const std::vector<NetworkUserView> remote = remove([&] {
    std::vector<NetworkUserView> taken;
    if (auto entry = directory.remove_remote_terminal_held(nick, server, nullptr)) {
      kept_elsewhere = entry->still_present;
      taken.push_back(std::move(entry->entry));
    }
    return taken;
  });
  if (!remote.empty()) {
    if (!kept_elsewhere) {
      settle_departures(departed_for_good(remote));
    }
    return {};
  }

  // Not a remote user of that server: the local terminals of the nick are told who
  // killed them, and whatever the directory still holds of the nick goes.
  const std::vector<SessionSnapshot> terminals = sessions.snapshots_by_username(nick_key(nick));
  std::optional<std::string> alias;
  if (!terminals.empty()) {
    if (const std::optional<LinkRoute> route = directory.route_for_link(server)) {
      alias = route->shown_name();
    }
  }
  const std::vector<NetworkUserView> elsewhere =
      remove([&] { return directory.remove_remote_user_held(nick, nullptr); });
  settle_departures(departed_for_good(elsewhere));

  for (const SessionSnapshot& taken : terminals) {
    const std::optional<SessionSnapshot> current = sessions.snapshot_by_session(taken.handle);
    // A linked server's kill never ends this server's console.
    if (current && current->identity.level == UserLevel::Console) {
      continue;
    }
    if (current && alias) {
      const bool utf8 = current->identity.text_encoding != 0;
      // The notice goes as an error message (404) that closes the session once delivered,
      // as a kill on this server tells its user, rather than as a login error (type 0),
      // which clients read as a failed login.
      auto frame = protocol::encode_error_message(
          protocol::encode_session_text(
              utf8, render_protocol_text(ProtocolTextKey::SERVER_KICK, handles_.language,
                                         {{"server_alias", *alias}})),
          handles_.frame_payload_limit);
      if (frame) {
        OutboxMessage message;
        message.kind = OutboxMessage::Kind::FinalNotice;
        message.frames.push_back(std::move(*frame));
        if (try_send_within_byte_budget(current->outbox, std::move(message)).status ==
            OutboxSendStatus::Sent) {
          continue;
        }
      }
    }
    (current ? current->control : taken.control).raise();
    DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED remote-kick-notice").emit();
  }
  return {};
}

} // namespace kestrum

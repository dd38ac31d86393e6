// The inbound sink's admission operations (preview_user_collisions,
// admit_remote_user_with_preview, announce_remote_departures, report_remote_user): who
// owns a nick a linked server reports, settled under the ownership lock.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "delivery/egress/return_routes.hpp"
#include "links/link_event_sinks.hpp"
#include "links/link_sink_operations.hpp"
#include "observability/operation_log.hpp"
#include "observability/operation_observers.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "registry/session_departure.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

namespace {

LinkedUserLocation location_of(const NetworkUserView& user) {
  return LinkedUserLocation{.nick = user.name, .link_id = user.link_id, .terminal = user.link_slot};
}

// The local terminals of a user who gives his nick up to his login on a linked server
// that came first, evicted under the ownership lock; what is left for after it.
struct YieldedTerminals {
  LinkCollisionGuard guard;
  std::vector<std::move_only_function<void()>> part_notices;
};

// With the ownership lock held: evicts every local terminal of `name` with the name-taken
// farewell (their ends tell the links nothing) and takes them out of their channels.
// CollisionPreviewStale when the registry cannot evict now.
std::expected<YieldedTerminals, LinkSinkError> yield_local_terminals_held(const LinkSinkHandles& handles,
                                                                         const std::string& name,
                                                                         ChannelRegistry* channels) {
  const std::string names[] = {name};
  auto prepared = handles.sessions->prepare_link_collisions(
      names, handles.database ? handles.database->path() : std::filesystem::path{},
      name_taken_farewell({nick_key(name)}, handles.language, handles.frame_payload_limit));
  if (!prepared) {
    return std::unexpected(LinkSinkError::CollisionPreviewStale);
  }
  YieldedTerminals yielded{.guard = std::move(*prepared), .part_notices = {}};
  handles.sessions->commit_link_collisions(yielded.guard);
  for (const CollisionTerminal& terminal : yielded.guard.terminals()) {
    if (!channels) {
      break;
    }
    if (std::optional<SessionDepartureResult> out = channels->take_session_out(terminal.handle);
        out && out->deliver_notices) {
      yielded.part_notices.push_back(std::move(out->deliver_notices));
    }
  }
  return yielded;
}

// After the ownership lock: the channel parts of the evicted terminals, their totals
// settled as their ends would, their return routes forgotten.
void finish_yielded(const LinkSinkHandles& handles, YieldedTerminals yielded) {
  for (std::move_only_function<void()>& deliver : yielded.part_notices) {
    deliver();
  }
  const std::vector<CollisionTerminal> ended = yielded.guard.terminals();
  handles.sessions->settle_link_collisions(std::move(yielded.guard));
  if (const auto egress = handles.egress ? handles.egress->upgrade() : nullptr) {
    for (const CollisionTerminal& terminal : ended) {
      forget_return_routes(*egress, terminal.username_key, terminal.handle);
    }
  }
}

} // namespace

StoredAccountLevel LinkInboundSink::stored_account_level() const {
  if (!handles_.database) {
    return {};
  }
  return [database = *handles_.database](std::string_view key)
             -> std::expected<std::optional<UserLevel>, AccountStoreError> {
    auto account = load_registered_user(database, key);
    if (!account) {
      return std::unexpected(account.error());
    }
    if (!account->has_value()) {
      return std::optional<UserLevel>{};
    }
    return std::optional<UserLevel>((*account)->level);
  };
}

std::expected<NickClaim, LinkSinkError>
LinkInboundSink::nick_claim(const RemoteUserRecord& record,
                            std::optional<UserLevel> other_holder) const {
  const auto cell = handles_.multi_login ? handles_.multi_login->upgrade() : nullptr;
  const bool multi_login = !handles_.multi_login || (cell && cell->load());
  return settle_nick_claim(*handles_.sessions, *handles_.network_users, stored_account_level(),
                           record, other_holder, multi_login,
                           static_cast<std::int32_t>(identity_.link_number()));
}

std::expected<CollisionPreview, LinkSinkError>
LinkInboundSink::preview_locked(std::span<const RemoteUserRecord> records) const {
  if (!handles_.network_users) {
    return std::unexpected(LinkSinkError::InboundSyncProjection);
  }
  const NetworkUserDirectory& directory = *handles_.network_users;
  const SessionRegistry& sessions = *handles_.sessions;
  std::vector<std::string> keys;
  keys.reserve(records.size());
  for (const RemoteUserRecord& record : records) {
    keys.push_back(nick_key(record.entry.name));
  }
  CollisionPreview preview;
  // Each revision is read before what it guards, so a change after the read shows as a
  // moved revision at admission.
  preview.directory_revision = directory.change_counter();
  const auto [session_revision, presence] = sessions.lookup_local_sessions(keys);
  preview.session_revision = session_revision;

  struct FirstHolder {
    std::int32_t server = 0;
    UserLevel level = UserLevel::User;
  };
  std::map<std::string, FirstHolder, std::less<>> seen;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const NetworkUserView& entry = records[i].entry;
    std::optional<UserLevel> other;
    if (const auto earlier = seen.find(keys[i]); earlier != seen.end()) {
      if (earlier->second.server != entry.link_slot) {
        other = earlier->second.level;
      }
    }
    const bool held_locally = i < presence.size() && presence[i] != LocalPresence::Absent;
    if (held_locally || other || !directory.remote_user_entries(entry.name).empty()) {
      auto claim = nick_claim(records[i], other);
      if (!claim) {
        return std::unexpected(claim.error());
      }
      preview.entries.push_back(CollisionEntry{
          .nick = entry.name, .may_share = *claim == NickClaim::Share, .claim = *claim});
    }
    seen.try_emplace(keys[i], FirstHolder{entry.link_slot, entry.level});
  }
  return preview;
}

std::expected<CollisionPreview, LinkSinkError>
LinkInboundSink::preview_user_collisions(std::span<const RemoteUserRecord> records) const {
  return preview_locked(records);
}

std::expected<AdmissionOutcome, LinkSinkError>
LinkInboundSink::place_remote_user_held(const RemoteUserRecord& record) const {
  NetworkUserDirectory& directory = *handles_.network_users;
  std::optional<NetworkUserView> replaced = directory.replace_remote_user_held(record.entry);
  if (!replaced) {
    return AdmissionOutcome{.kind = AdmissionOutcome::Kind::Added};
  }
  if (replaced->link_id != record.entry.link_id || replaced->link_slot != record.entry.link_slot) {
    if (const auto channels = handles_.channels ? handles_.channels->upgrade() : nullptr) {
      channels->relocate_linked_user(record.entry.name, location_of(*replaced),
                                     location_of(record.entry));
    }
  }
  return AdmissionOutcome{.kind = AdmissionOutcome::Kind::Replaced, .replaced = std::move(replaced)};
}

void LinkInboundSink::announce_arrival(const NetworkUserView& user) const {
  const LinkedUserRecord record = arrived_linked_record(user);
  record_online_rate_names(handles_.online_rate.get(), std::span(&record, 1), true);
  if (const auto hotlist = handles_.hotlist ? handles_.hotlist->upgrade() : nullptr) {
    hotlist->notify_hotlist_watchers(user.name, true, user.link_speed);
  }
  if (const auto guild = handles_.guild ? handles_.guild->upgrade() : nullptr) {
    guild->announce_user_update(record.name);
  }
}

std::expected<PreviewedAdmission, LinkSinkError>
LinkInboundSink::admit_remote_user_with_preview(const CollisionPreview& preview,
                                                RemoteUserRecord record, bool record_events) const {
  if (!handles_.network_users) {
    return std::unexpected(LinkSinkError::InboundSyncProjection);
  }
  NetworkUserDirectory& directory = *handles_.network_users;
  SessionRegistry& sessions = *handles_.sessions;
  // Named before the admission: the user's route may change once the lock is released.
  LinkedSessionUser arrival = linked_session_user(directory, record.entry);
  arrival.do_not_record = !record_events;
  AdmissionOutcome outcome;
  // Only a terminal of the nick on a server that had none here is an arrival to record:
  // the same server's later report of its user updates what is known.
  bool new_terminal = false;
  {
    auto ownership = sessions.lock_lifecycle();
    const auto fresh = preview_locked(std::span(&record, 1));
    if (!fresh) {
      return std::unexpected(fresh.error());
    }
    if (*fresh != preview) {
      return PreviewedAdmission(std::move(record));
    }
    const auto claim = nick_claim(record, std::nullopt);
    if (!claim) {
      return std::unexpected(claim.error());
    }
    const std::optional<NetworkUserView> before =
        directory.lookup_terminal_user(record.entry.name, record.entry.link_slot);
    new_terminal = !before;
    if (*claim == NickClaim::Yields) {
      // A holder's login came first: it keeps the nick, the report changes nothing.
      return PreviewedAdmission(AdmissionOutcome{.kind = AdmissionOutcome::Kind::Added});
    }
    if (*claim == NickClaim::Share) {
      // One more terminal of a registered account: beside the present holders, or in
      // place of its own earlier entry on the same server. Its first terminal anywhere
      // brings the user online here: that arrival is told like any other.
      const bool arriving = !is_nick_known(sessions, directory, record.entry.name);
      if (!directory.add_remote_terminal_held(record.entry)) {
        (void)directory.replace_remote_user_held(record.entry);
      }
      if (before && before->link_id != record.entry.link_id) {
        if (const auto channels = handles_.channels ? handles_.channels->upgrade() : nullptr) {
          channels->relocate_linked_user(record.entry.name, location_of(*before),
                                         location_of(record.entry));
        }
      }
      ownership.unlock();
      if (arriving) {
        announce_arrival(record.entry);
      }
      if (new_terminal) {
        record_linked_session(handles_.operation_log.get(), arrival, true);
      }
      refresh_local_holder(record.entry.name);
      return PreviewedAdmission(AdmissionOutcome{.kind = AdmissionOutcome::Kind::Added});
    }
    const std::string key = nick_key(record.entry.name);
    if (*claim == NickClaim::Takes && request_local_session_lookup(sessions, key)) {
      // The user's later login here gives the nick up; he stays online.
      const std::shared_ptr<ChannelRegistry> channels =
          handles_.channels ? handles_.channels->upgrade() : nullptr;
      auto yielded = yield_local_terminals_held(handles_, record.entry.name, channels.get());
      if (!yielded) {
        return std::unexpected(yielded.error());
      }
      ownership.unlock();
      finish_yielded(handles_, std::move(*yielded));
      return PreviewedAdmission(AdmissionOutcome{.kind = AdmissionOutcome::Kind::LocalEnded});
    }
    if (request_local_session_lookup(sessions, key)) {
      // The local holder goes; the newcomer comes in on the caller's next admission,
      // after the departure was announced.
      const std::optional<SessionSnapshot> preferred = sessions.snapshot_by_username(key);
      const auto ended = cleanup_local_sessions_held(sessions, record.entry.name);
      if (!ended) {
        return std::unexpected(LinkSinkError::LocalSessionCleanup);
      }
      if (!*ended) {
        return std::unexpected(LinkSinkError::LocalSessionCollisionMissing);
      }
      outcome.kind = AdmissionOutcome::Kind::LocalEnded;
      if (preferred) {
        outcome.departed.push_back(
            RemoteDeparture{.nick = preferred->identity.name, .hidden = preferred->identity.cloaked});
      }
      return PreviewedAdmission(std::move(outcome));
    }
    auto placed = place_remote_user_held(record);
    if (!placed) {
      return std::unexpected(placed.error());
    }
    outcome = std::move(*placed);
  }
  if (outcome.kind == AdmissionOutcome::Kind::Replaced) {
    // The entry of another server gave way: that terminal is gone from here. One of the
    // newcomer's own server was the same terminal, reported again.
    if (outcome.replaced && outcome.replaced->link_slot != record.entry.link_slot) {
      LinkedSessionUser left = linked_session_user(directory, *outcome.replaced);
      left.do_not_record = !record_events;
      record_linked_session(handles_.operation_log.get(), left, false);
    }
  } else {
    announce_arrival(record.entry);
  }
  if (new_terminal) {
    record_linked_session(handles_.operation_log.get(), arrival, true);
  }
  return PreviewedAdmission(std::move(outcome));
}

std::expected<LiveUserReport, LinkSinkError>
LinkInboundSink::report_remote_user(RemoteUserRecord record, bool record_events,
                                    bool may_block) const {
  if (!handles_.network_users) {
    return std::unexpected(LinkSinkError::InboundSyncProjection);
  }
  NetworkUserDirectory& directory = *handles_.network_users;
  SessionRegistry& sessions = *handles_.sessions;
  NetworkUserView& user = record.entry;
  auto ownership = sessions.lock_lifecycle();
  // Only a registered user's first report from its server claims a nick held elsewhere;
  // everything else is the upsert's.
  const std::string key = nick_key(user.name);
  std::vector<NetworkUserView> others = directory.remote_user_entries(user.name);
  const bool reported_before = std::ranges::any_of(
      others, [&](const NetworkUserView& entry) { return entry.link_slot == user.link_slot; });
  const bool held_locally = request_local_session_lookup(sessions, key);
  if (!record.registered || reported_before || (!held_locally && others.empty())) {
    auto upserted = upsert_locked(std::move(user), record_events, std::move(ownership), false);
    if (!upserted) {
      return std::unexpected(upserted.error());
    }
    return LiveUserReport{.replaced = std::move(*upserted)};
  }
  if (!may_block) {
    return LiveUserReport{.deferred = true};
  }
  const auto claim = nick_claim(record, std::nullopt);
  if (!claim) {
    return std::unexpected(claim.error());
  }
  if (*claim == NickClaim::Yields) {
    return LiveUserReport{.kept_by_holder = true};
  }
  if (*claim != NickClaim::Takes) {
    auto upserted = upsert_locked(std::move(user), record_events, std::move(ownership), false);
    if (!upserted) {
      return std::unexpected(upserted.error());
    }
    return LiveUserReport{.replaced = std::move(*upserted)};
  }

  // The newcomer logged in first: the user's later logins here and on other servers give
  // the nick up to it, and the user stays online throughout.
  const std::shared_ptr<ChannelRegistry> channels =
      handles_.channels ? handles_.channels->upgrade() : nullptr;
  std::optional<YieldedTerminals> yielded;
  if (held_locally) {
    auto evicted = yield_local_terminals_held(handles_, user.name, channels.get());
    if (!evicted) {
      return std::unexpected(evicted.error());
    }
    yielded.emplace(std::move(*evicted));
  }
  std::vector<NetworkUserView> displaced;
  std::vector<ChannelNotification> notices;
  if (!others.empty()) {
    displaced = directory.remove_remote_user_held(user.name, nullptr);
    if (channels && !displaced.empty()) {
      notices = channels->linked_departure_notices(displaced);
    }
  }
  const std::vector<LinkRoute> routes = directory.link_routes_sorted();
  auto upserted = upsert_locked(std::move(user), record_events, std::move(ownership), true);
  deliver_channel_notices(std::move(notices));
  for (const NetworkUserView& gone : displaced) {
    record_linked_session(handles_.operation_log.get(), linked_session_user(routes, gone), false);
  }
  if (yielded) {
    finish_yielded(handles_, std::move(*yielded));
  }
  if (!upserted) {
    return std::unexpected(upserted.error());
  }
  return LiveUserReport{.replaced = std::move(*upserted)};
}

std::expected<std::optional<NetworkUserView>, LinkSinkError>
LinkInboundSink::upsert_locked(NetworkUserView user, bool record_events,
                               std::unique_lock<std::mutex> ownership, bool quiet) const {
  NetworkUserDirectory& directory = *handles_.network_users;
  // The first report of a user from its server is the user's login there, for the
  // operators here as for its watchers; what the server reports of it later records
  // nothing (the admission that settles such a report records only what it changes).
  LinkedSessionUser arrival = linked_session_user(directory, user);
  arrival.do_not_record = !record_events;
  if (directory.remote_user_entries(user.name).empty()) {
    // A nick no one held before has just come online for this server's users: the
    // watchers hear of it as of a login (else a hotlist would hear of the user's departure
    // but never of its arrival). Beside a local holder it is no news.
    const bool held_locally = request_local_session_lookup(*handles_.sessions, nick_key(user.name));
    const NetworkUserView arrived = user;
    (void)directory.upsert_remote_user_held(std::move(user), nullptr);
    ownership.unlock();
    refresh_local_holder(arrived.name);
    if (!held_locally && !quiet) {
      announce_arrival(arrived);
    }
    record_linked_session(handles_.operation_log.get(), arrival, true);
    return std::optional<NetworkUserView>{};
  }
  std::optional<NetworkUserView> before = directory.lookup_terminal_user(user.name, user.link_slot);
  const LinkedUserLocation to = location_of(user);
  auto updated = directory.update_remote_user(std::move(user));
  if (auto* handed_back = std::get_if<NetworkUserView>(&updated)) {
    // Held on other servers only: the user's own server is one more terminal.
    (void)directory.add_remote_terminal_held(std::move(*handed_back));
    ownership.unlock();
    record_linked_session(handles_.operation_log.get(), arrival, true);
    return std::optional<NetworkUserView>{};
  }
  if (before && before->link_id != to.link_id) {
    if (const auto channels = handles_.channels ? handles_.channels->upgrade() : nullptr) {
      channels->relocate_linked_user(to.nick, location_of(*before), to);
    }
  }
  return before;
}

void LinkInboundSink::announce_remote_departures(std::span<const RemoteDeparture> departures) const {
  if (departures.empty()) {
    return;
  }
  const auto hotlist = handles_.hotlist ? handles_.hotlist->upgrade() : nullptr;
  const auto guild = handles_.guild ? handles_.guild->upgrade() : nullptr;
  for (const RemoteDeparture& departure : departures) {
    if (hotlist) {
      // A cloaked user's sign-off reaches only the watchers who could see it.
      hotlist->notify_hotlist_watchers_except(departure.nick, false, 0, {.cloaked = departure.hidden});
    }
    if (guild) {
      guild->announce_user_departure(departure.nick);
    }
  }
}

} // namespace kestrum

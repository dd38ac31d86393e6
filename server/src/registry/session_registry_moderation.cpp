// Changes that operators, administrators and linked servers make to live sessions:
// muzzles and the chat-flood detector, levels, and registration.

#include <algorithm>

#include "registry/session_registry.hpp"
#include "settings/live_settings_cells.hpp"

namespace kestrum {
namespace {

using FloodClock = std::chrono::steady_clock;

// The live terminals of the handle's user other than `entry` itself.
template <class Visit>
void for_other_live_terminals(RegistryState& state, const SessionHandle& handle,
                              const SessionEntry& entry, Visit visit) {
  if (UserSlot* user = state.slot_of_id(handle.id)) {
    for (SessionEntry& other : user->terminals) {
      if (&other != &entry && other.live()) {
        visit(other);
      }
    }
  }
}

} // namespace

MuzzleOutcome SessionRegistry::set_muzzled(const SessionHandle& handle, bool expected,
                                            bool muzzled) {
  const auto lock = lock_state();
  SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr || entry->record->identity.muzzled != expected) {
    return MuzzleOutcome::NotFound;
  }
  if (muzzled == expected) {
    return MuzzleOutcome::Already;
  }
  entry->record->identity.muzzled = muzzled;
  for_other_live_terminals(state_, handle, *entry,
                           [muzzled](SessionEntry& other) { other.record->identity.muzzled = muzzled; });
  // The published directory does not show the muzzle: nothing to publish.
  ++state_.revision;
  return MuzzleOutcome::Changed;
}

bool SessionRegistry::flood_muzzle_outlasts(const SessionHandle& handle,
                                            FloodClock::time_point at) const {
  const auto lock = lock_state();
  const UserSlot* user = state_.find_live(handle) != nullptr ? state_.slot_of_id(handle.id) : nullptr;
  if (user == nullptr) {
    return false;
  }
  return std::any_of(user->terminals.begin(), user->terminals.end(), [at](const SessionEntry& e) {
    return e.live() && e.record->flood_muzzled_until && *e.record->flood_muzzled_until > at;
  });
}

bool SessionRegistry::clear_flood_state(const SessionHandle& handle, FloodClock::time_point now) {
  const auto lock = lock_state();
  UserSlot* user = state_.find_live(handle) != nullptr ? state_.slot_of_id(handle.id) : nullptr;
  if (user == nullptr) {
    return false;
  }
  bool running = false;
  for (SessionEntry& entry : user->terminals) {
    if (!entry.live()) {
      continue;
    }
    SessionRecord& record = *entry.record;
    running = running || (record.flood_muzzled_until && *record.flood_muzzled_until > now);
    record.flood_history = FloodHistory{};
    record.flood_muzzled_until.reset();
  }
  return running;
}

bool SessionRegistry::flood_muzzle_expired(const SessionHandle& handle,
                                           FloodClock::time_point now) const {
  const auto lock = lock_state();
  const SessionEntry* entry = state_.find_live(handle);
  return entry != nullptr && entry->record->flood_muzzled_until &&
         *entry->record->flood_muzzled_until <= now;
}

// One message of a live entry against the flood limits:
//   1. flood control off, or a Moderator or above: history and muzzle cleared, passes;
//   2. a flood muzzle still running: still muzzled;
//   3. the muzzle (if any) is over: cleared;
//   4. the key's queue loses the entries more than the window old (one exactly the
//      window old stays), then gets (now, text);
//   5. more entries equal to the text than the duplicate limit, or more entries than the
//      message limit: the whole history is cleared and a muzzle of the configured
//      minutes starts: newly muzzled. Otherwise it passes.
FloodVerdict SessionRegistry::check_flood(const SessionHandle& handle, std::string_view flood_key,
                                          std::string_view text, const ChatFloodSettings& limits,
                                          FloodClock::time_point now) {
  const auto lock = lock_state();
  SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr) {
    return FloodVerdict::NotFlooding;
  }
  SessionRecord& record = *entry->record;
  if (!limits.enabled || is_moderator_or_above(record.identity.level)) {
    record.flood_history = FloodHistory{};
    record.flood_muzzled_until.reset();
    return FloodVerdict::NotFlooding;
  }
  if (record.flood_muzzled_until && now < *record.flood_muzzled_until) {
    return FloodVerdict::StillMuzzled;
  }
  record.flood_muzzled_until.reset();

  auto& queue = record.flood_history[std::string(flood_key)];
  const auto window = std::chrono::seconds(limits.window_seconds);
  while (!queue.empty()) {
    const auto age = now > queue.front().first ? now - queue.front().first : FloodClock::duration{};
    if (age <= window) {
      break;
    }
    queue.pop_front();
  }
  queue.emplace_back(now, std::string(text));
  const auto duplicates = static_cast<std::uint64_t>(
      std::count_if(queue.begin(), queue.end(), [text](const auto& item) { return item.second == text; }));
  if (duplicates > limits.same_message_count || queue.size() > limits.total_message_count) {
    record.flood_history = FloodHistory{};
    record.flood_muzzled_until = now + std::chrono::minutes(limits.mute_minutes);
    return FloodVerdict::NewlyMuzzled;
  }
  return FloodVerdict::NotFlooding;
}

LevelChangeOutcome SessionRegistry::set_user_level(const std::optional<SessionHandle>& actor,
                                                   const SessionHandle& target,
                                                   UserLevel actor_level,
                                                   UserLevel expected_target_level,
                                                   UserLevel new_level,
                                                   const std::optional<AccountRef>& account) {
  using Kind = LevelChangeOutcome::Kind;
  if (!is_moderator_or_above(actor_level) ||
      !outranks(actor_level, new_level)) {
    return LevelChangeOutcome{Kind::NotPermitted, std::nullopt};
  }
  auto lock = lock_state();
  if (actor) {
    const SessionEntry* acting = state_.find_live(*actor);
    if (acting == nullptr || acting->record->identity.level != actor_level) {
      return LevelChangeOutcome{Kind::NotPermitted, std::nullopt};
    }
  }
  SessionEntry* entry = state_.find_live(target);
  if (entry == nullptr || entry->record->identity.level != expected_target_level) {
    return LevelChangeOutcome{Kind::TargetNotFound, std::nullopt};
  }
  SessionIdentity& identity = entry->record->identity;
  if (!outranks(actor_level, identity.level)) {
    return LevelChangeOutcome{Kind::TargetOutranksActor, std::nullopt};
  }
  LevelChange change{identity.level, new_level, identity.name, identity.cloaked};
  // Only a Moderator or above can be cloaked: a cloaked user set below that is seen
  // again, on every terminal, like any other user of his level.
  const auto apply = [&](SessionIdentity& changed) {
    changed.level = new_level;
    changed.cloaked = changed.cloaked && is_moderator_or_above(new_level);
    if (account) {
      changed.account = account;
    }
  };
  apply(identity);
  const bool dispatch_was_pending = state_.append_upsert(*entry);
  for_other_live_terminals(state_, target, *entry, [&](SessionEntry& other) {
    apply(other.record->identity);
    (void)state_.append_upsert(other);
  });
  Publication publication = take_publication(dispatch_was_pending);
  lock.unlock();
  publish_and_wait(std::move(publication));
  return LevelChangeOutcome{Kind::Changed, std::move(change)};
}

std::expected<std::optional<IdentityUpdate>, SessionRegistryError>
SessionRegistry::update_session_identity(const SessionHandle& handle,
                                         std::optional<AccountRef> account,
                                         UserLevel minimum_level, bool muzzled) {
  const std::lock_guard membership(membership_mutex_);
  auto place = reserve_lifecycle_place();
  if (!place) {
    return std::unexpected(place.error());
  }
  // Returned to the sink by its destructor when nothing is sent.
  std::unique_ptr<LifecyclePermit> permit = std::move(*place);
  auto lock = lock_state();
  SessionEntry* entry = state_.find_live(handle);
  if (entry == nullptr) {
    return std::optional<IdentityUpdate>();
  }
  // Raises the level (never lowers it), sets the account and the muzzle; true when the
  // level rose.
  const auto update = [&](SessionIdentity& identity) {
    const bool raised = outranks(minimum_level, identity.level);
    if (raised) {
      identity.level = minimum_level;
    }
    if (account) {
      identity.account = account;
    }
    identity.muzzled = muzzled;
    return raised;
  };
  bool appended = false;
  bool dispatch_was_pending = false;
  if (update(entry->record->identity)) {
    dispatch_was_pending = state_.append_upsert(*entry);
    appended = true;
  }
  for_other_live_terminals(state_, handle, *entry, [&](SessionEntry& other) {
    if (update(other.record->identity)) {
      const bool was_pending = state_.append_upsert(other);
      if (!appended) {
        dispatch_was_pending = was_pending;
        appended = true;
      }
    }
  });
  IdentityUpdate result{entry->record->identity};
  const IpAddress address = entry->record->address;
  std::optional<Publication> publication;
  if (appended) {
    publication = take_publication(dispatch_was_pending);
  }
  lock.unlock();
  if (publication) {
    publish_and_wait(std::move(*publication));
  }
  if (permit) {
    permit->send_presence(SessionPresence{.handle = handle,
                                          .identity = result.identity,
                                          .address = address,
                                          .username_key = {},
                                          .outcome = 1,
                                          .terminal_flag = true,
                                          .channel_names = {},
                                          .close_code = SessionEntry::kNoCloseCode},
                          true);
  }
  return std::optional<IdentityUpdate>(std::move(result));
}

UnregisterOutcome SessionRegistry::mark_user_unregistered(const std::optional<SessionHandle>& actor,
                                                          const SessionHandle& target,
                                                          UserLevel actor_level) {
  if (!is_moderator_or_above(actor_level)) {
    return UnregisterOutcome::NotPermitted;
  }
  auto lock = lock_state();
  if (actor) {
    const SessionEntry* acting = state_.find_live(*actor);
    if (acting == nullptr || acting->record->identity.level != actor_level) {
      return UnregisterOutcome::NotPermitted;
    }
  }
  SessionEntry* entry = state_.find_live(target);
  if (entry == nullptr) {
    return UnregisterOutcome::TargetNotFound;
  }
  SessionIdentity& identity = entry->record->identity;
  if (!outranks(actor_level, identity.level)) {
    return UnregisterOutcome::TargetOutranksActor;
  }
  if (identity.level == UserLevel::User && !identity.account) {
    return UnregisterOutcome::TargetNotRegistered;
  }
  // A User cannot be cloaked (as set_user_level).
  const auto unregister = [](SessionIdentity& changed) {
    changed.level = UserLevel::User;
    changed.account.reset();
    changed.cloaked = false;
  };
  unregister(identity);
  const bool dispatch_was_pending = state_.append_upsert(*entry);
  for_other_live_terminals(state_, target, *entry, [&](SessionEntry& other) {
    unregister(other.record->identity);
    (void)state_.append_upsert(other);
  });
  Publication publication = take_publication(dispatch_was_pending);
  lock.unlock();
  publish_and_wait(std::move(publication));
  return UnregisterOutcome::Done;
}

} // namespace kestrum

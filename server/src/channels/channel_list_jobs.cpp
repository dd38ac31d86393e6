/*
 * Runs the jobs that change channels: level, limit, topic, modes, bans, operators, voices,
 * registration, drop and clear. Each public job does its work inside locked(), reads a snapshot or
 * view from the live registry, checks it, and writes the database when the channel has a stored
 * definition. Level, limit, mode, ban and voice edits are stored before the live value is edited,
 * so a failed write returns early; set_topic works the other way round. The revision read at the
 * start of a job goes with its write, so load and store belong in the same locked section.
 * Refusals come back as outcomes, failures as ChannelError.
 */
#include "channels/channel_list_jobs.hpp"

#include <algorithm>
#include <utility>

#include "channels/channel_runtime_policy_store.hpp"
#include "channels/records/channel_definition.hpp"
#include "channels/registered_channel_store.hpp"
#include "core/diagnostic_line.hpp"
#include "core/user_level.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/access/ban_masks.hpp"
#include "persistence/names/list_filters.hpp"
#include "persistence/names/login_names.hpp"

namespace kestrum {
namespace {

using Registered = std::expected<RegisteredChannelSnapshot, ChannelStoreError>;

// Returns the bare std::unexpected, which converts to whichever expected type the calling job
// returns.
std::unexpected<ChannelError> storage_failure() {
  return std::unexpected(ChannelError::Storage);
}

// The registered channels as stored, put into the live registry first so that an edit
// starts from the stored definitions: Storage when they cannot be read, else the
// registry's refusal.
std::expected<RegisteredChannelSnapshot, ChannelError>
load_into_registry(const Database& database, ChannelRegistry& registry) {
  // The set is lent to the registry first and moved to the caller only at the end, so the caller
  // gets the revision and definitions that were just installed.
  Registered registered = load_registered_channels(database);
  if (!registered) {
    return storage_failure();
  }
  if (auto installed = registry.apply_registered_channels(*registered); !installed) {
    return std::unexpected(installed.error());
  }
  return std::move(*registered);
}

// The live channel as a definition with `adjust` applied, stored over the registered
// row (expected revision `revision`, the channel's bans). False when it cannot be built
// or stored.
template <class Adjust>
bool store_live_channel(const Database& database, std::uint64_t revision,
                        const ChannelSnapshot& snapshot, Adjust&& adjust,
                        std::optional<RegisteredChannelSnapshot>* stored = nullptr) {
  auto definition = ChannelDefinition::from_live_channel(snapshot, allow_two_byte_username());
  if (!definition) {
    return false;
  }
  // The definition starts from the live values, so `adjust` has to overwrite each field that is to
  // differ from the snapshot. The bans are passed separately and come straight from the snapshot,
  // out of reach of `adjust`.
  adjust(*definition);
  Registered result = store_registered_channel(database, revision, *definition, snapshot.bans,
                                               RegisteredChannelChange::Upsert);
  if (!result) {
    return false;
  }
  // Filled only on success, with the registered set that the store hands back; a caller that
  // passes no pointer does not need it.
  if (stored != nullptr) {
    *stored = std::move(*result);
  }
  return true;
}

// The jobs that change one channel's stored definition along with the live channel:
// `body(revision, live)` with the registered set's revision (what every store expects) and
// the live channel; none when the channel is absent.
template <class Change, class Body>
std::expected<std::optional<Change>, ChannelError>
change_registered_and_live(const Database& database, const ChannelRegistry& registry,
                           std::string_view channel, Body&& body) {
  // Loaded before the channel is looked up, so an unreadable database gives Storage even for a
  // channel that is absent or not registered.
  Registered registered = load_registered_channels(database);
  if (!registered) {
    return storage_failure();
  }
  auto snapshot = registry.channel_snapshot(channel);
  if (!snapshot) {
    return std::unexpected(snapshot.error());
  }
  if (!*snapshot) {
    return std::nullopt;
  }
  // `live` refers to the local snapshot and is valid only while `body` runs. It keeps the values
  // from before the change, which the jobs report as the old ones.
  return body(registered->revision, **snapshot);
}

// Folds ASCII letters only: "Troll!*" equals "troll!*", but two accented letters that differ in
// case stay different.
bool ascii_equal(std::string_view left, std::string_view right) {
  return encoding::ascii_lowercase(left) == encoding::ascii_lowercase(right);
}

// Takes the batch by value and uses up its notifications, so callers move it in and must not
// deliver it again. Dropped notifications are reported and do not fail the job.
void deliver_membership_batch(ChannelNotificationBatch batch) {
  report_notification_drops(deliver_channel_notification_batch(std::move(batch.notifications)),
                            "channel-membership");
}

// The start of the jobs that empty a channel (drop, clear), under the registry's command
// lock: `body(live, result)` with `result` naming the live channel, or `result` as it is
// (no such channel) when the channel is absent.
template <class Result, class Body>
std::expected<Result, ChannelError> with_channel_to_empty(ChannelRegistry& registry,
                                                          std::string_view channel, Body&& body) {
  // Held until `body` has returned, so the snapshot, the checks and the eviction run under one
  // hold of the command lock. The jobs take it inside locked(), and that order must stay the same
  // in any new job.
  std::lock_guard command(registry.command_lock());
  auto snapshot = registry.channel_snapshot(channel);
  if (!snapshot) {
    return std::unexpected(snapshot.error());
  }
  Result result;
  if (!*snapshot) {
    return result;
  }
  const ChannelSnapshot& live = **snapshot;
  // The name is set before `body` runs, so a refusal names the channel as the registry spells it
  // and not as the caller typed it.
  result.name = live.name;
  return body(live, result);
}

} // namespace

// The job lock is created here and held through a shared_ptr, so a memberwise copy of this object
// goes on using the same lock.
ChannelJobs::ChannelJobs(Database database, std::shared_ptr<ChannelRegistry> registry,
                         ProtocolLanguage language)
    : database_(std::move(database)), registry_(std::move(registry)), language_(language),
      lock_(std::make_shared<ChannelJobLock>()) {}

std::expected<ChannelLevelChange, ChannelError>
ChannelJobs::set_level(std::string_view channel, std::uint64_t actor_level,
                       std::uint64_t new_level) const {
  return locked([&]() -> std::expected<ChannelLevelChange, ChannelError> {
    using Outcome = ChannelLevelChange::Outcome;
    Registered registered = load_registered_channels(database_);
    if (!registered) {
      return storage_failure();
    }
    // Nobody may set a level above his own: an actor at 3 asking for 4 is refused, while 3 asking
    // for 3 passes this half of the test. The channel has not been looked up yet, so the refusal
    // carries no name and does not show whether the channel exists.
    if (!level_number_at_least(actor_level, new_level) ||
        is_user_or_below(saturated_user_level(actor_level))) {
      return ChannelLevelChange{Outcome::Refused, std::nullopt, new_level, new_level};
    }
    auto snapshot = registry_->channel_snapshot(channel);
    if (!snapshot) {
      return std::unexpected(snapshot.error());
    }
    if (!*snapshot) {
      return ChannelLevelChange{};
    }
    const ChannelSnapshot& live = **snapshot;
    // The actor must also reach the channel's present minimum. With a minimum of 3, an actor at 2
    // is refused even when he asks for 1. This refusal reports the present level as both old and
    // new value.
    if (!level_number_at_least(actor_level, live.min_level)) {
      return ChannelLevelChange{Outcome::Refused, live.name, live.min_level, live.min_level};
    }
    // Tested after both refusals, so an actor without the rank gets Refused even when the level
    // would stay the same. Nothing is written in this case.
    if (live.min_level == new_level) {
      return ChannelLevelChange{Outcome::Unchanged, live.name, new_level, new_level};
    }
    // Only a locally defined channel has a row to update; for others the condition stops at its
    // first half and the database is left alone. When the write fails, the job returns before the
    // live level is touched.
    if (live.locally_defined &&
        !store_live_channel(database_, registered->revision, live, [&](ChannelDefinition& stored) {
          stored.min_level = static_cast<UserLevel>(new_level);
        })) {
      return storage_failure();
    }
    auto set = registry_->set_min_level(channel, new_level);
    if (!set) {
      return std::unexpected(set.error());
    }
    // `live` is the snapshot from before the edit, so its min_level is still the old level.
    return ChannelLevelChange{Outcome::Changed, live.name, live.min_level, new_level};
  });
}

std::expected<std::optional<ChannelValueChange>, ChannelError>
ChannelJobs::set_limit(std::string_view channel, std::uint16_t limit) const {
  return locked([&] {
    return change_registered_and_live<ChannelValueChange>(
        database_, *registry_, channel,
        [&](std::uint64_t revision, const ChannelSnapshot& live)
            -> std::expected<std::optional<ChannelValueChange>, ChannelError> {
          // Built before the comparison, so one value serves both endings. A limit going from 10
          // to 25 returns 10 and 25; asking for 10 again returns 10 and 10 with no write.
          ChannelValueChange change{live.name, live.member_limit, limit};
          if (live.member_limit == limit) {
            return change;
          }
          if (live.locally_defined) {
            // The new limit goes into a copy of the snapshot and reaches the definition from
            // there, so the adjust callback has nothing to do. `live` itself stays as it was.
            ChannelSnapshot limited = live;
            limited.member_limit = limit;
            if (!store_live_channel(database_, revision, limited, [](ChannelDefinition&) {})) {
              return storage_failure();
            }
          }
          auto set = registry_->set_member_limit(channel, limit);
          if (!set) {
            return std::unexpected(set.error());
          }
          return change;
        });
  });
}

std::expected<std::optional<TopicChange>, ChannelError>
ChannelJobs::set_topic(std::string_view channel, std::string_view topic,
                       bool rich_text_allowed) const {
  return locked([&] {
    return change_registered_and_live<TopicChange>(
        database_, *registry_, channel,
        [&](std::uint64_t revision, const ChannelSnapshot& live)
            -> std::expected<std::optional<TopicChange>, ChannelError> {
          // The registry goes first because it may refuse the topic or report no change, and in
          // both cases nothing must be stored.
          auto change = registry_->replace_topic(channel, topic, rich_text_allowed);
          if (!change) {
            return std::unexpected(change.error());
          }
          // No change, or a channel without a stored definition: the live result is the whole
          // answer. On success the notifications travel back inside the change for the caller to
          // deliver.
          if (!*change || !live.locally_defined) {
            return std::move(*change);
          }
          // `live` was taken before the replacement and still holds the old topic, so the callback
          // must put the new text into the definition. Without it the old topic would be stored
          // again.
          if (!store_live_channel(database_, revision, live, [&](ChannelDefinition& stored) {
                stored.topic = std::string(topic);
              })) {
            // The live topic has changed all the same: its members are told.
            deliver_membership_batch(std::move((*change)->notifications));
            return storage_failure();
          }
          return std::move(*change);
        });
  });
}

std::expected<std::optional<ChannelValueChange>, ChannelError>
ChannelJobs::set_modes(std::string_view channel, std::uint64_t modes,
                       RegistrationRequest request) const {
  return locked([&] {
    return change_registered_and_live<ChannelValueChange>(
        database_, *registry_, channel,
        [&](std::uint64_t revision, const ChannelSnapshot& live)
            -> std::expected<std::optional<ChannelValueChange>, ChannelError> {
          const bool was_registered = live.locally_defined;
          // The request alone decides on registration: Unchanged keeps the present state, Register
          // turns it on, and any other value turns it off.
          const bool registers = request == RegistrationRequest::Unchanged
                                     ? was_registered
                                     : request == RegistrationRequest::Register;
          const std::uint64_t current = live.modes & ChannelModes::kAll;
          // Bits outside kAll are dropped, and the caller's kRegistered bit is replaced by the
          // decision above. A caller who passes that bit with Unchanged for an unregistered
          // channel therefore does not register it.
          const std::uint64_t wanted = (modes & ChannelModes::kAll & ~ChannelModes::kRegistered) |
                                       (registers ? ChannelModes::kRegistered : 0);
          ChannelValueChange change{live.name, current, wanted};
          // Both tests are needed: the mode bits and locally_defined are separate values, and
          // equal bits do not prove that the stored definition is as requested.
          if (wanted == current && registers == was_registered) {
            change.new_value = current;
            return change;
          }
          if (registers) {
            std::optional<RegisteredChannelSnapshot> stored;
            if (!store_live_channel(
                    database_, revision, live,
                    [&](ChannelDefinition& definition) {
                      // The definition keeps these modes as separate flags, so each wanted bit is
                      // copied over by hand. A mode left out here would be stored with its live
                      // value from before the change.
                      definition.is_private = (wanted & ChannelModes::kPrivate) != 0;
                      definition.is_moderated = (wanted & ChannelModes::kModerated) != 0;
                      definition.is_topic_changeable = (wanted & ChannelModes::kTopic) != 0;
                      if (!was_registered) {
                        // A live channel carries no MOTD into its definition: a new registration
                        // keeps the channel's default one.
                        definition.fill_default_texts(language_);
                      }
                    },
                    &stored)) {
              return storage_failure();
            }
            // `stored` is filled whenever store_live_channel returned true, so the dereference
            // below relies on the early return above.
            if (!was_registered) {
              // A newly registered channel takes its place in the installed set.
              if (auto installed = registry_->apply_registered_channels(*stored); !installed) {
                return std::unexpected(installed.error());
              }
            }
          } else if (was_registered) {
            // Leaving the registered set also goes through a definition made from the live
            // channel, this time with an empty ban list and the Unregister change.
            auto definition = ChannelDefinition::from_live_channel(live, allow_two_byte_username());
            if (!definition || !store_registered_channel(database_, revision, *definition, {},
                                                         RegisteredChannelChange::Unregister)) {
              return storage_failure();
            }
          }
          // Reached on all three paths: newly or still registered, just unregistered, and never
          // registered. In the last case nothing was stored and this is the only change.
          auto applied = registry_->apply_channel_modes(channel, static_cast<std::uint32_t>(wanted),
                                                        registers);
          if (!applied) {
            return std::unexpected(applied.error());
          }
          return change;
        });
  });
}

std::expected<ChannelDropResult, ChannelError>
ChannelJobs::drop_channel(std::string_view channel, std::uint64_t actor_level) const {
  return locked([&] {
    return with_channel_to_empty<ChannelDropResult>(
        *registry_, channel,
        [&](const ChannelSnapshot& live,
            ChannelDropResult& result) -> std::expected<ChannelDropResult, ChannelError> {
          using Outcome = ChannelDropResult::Outcome;
          // An equal level is not enough: an actor at 2 cannot drop a channel whose minimum is 2.
          // A channel whose minimum is Console is exempt from this comparison.
          if (level_number_at_least(live.min_level, actor_level) &&
              !is_level_number(live.min_level, UserLevel::Console)) {
            result.outcome = Outcome::Refused;
            return result;
          }
          if (live.locally_defined) {
            Registered registered = load_registered_channels(database_);
            if (!registered) {
              return storage_failure();
            }
            // The stored set is rewritten without this channel. Definitions are matched by key and
            // not by displayed spelling, so the key must come from name_key, as it does for the
            // other lookups here.
            const std::string key = name_key(live.name);
            std::vector<ChannelDefinition> remaining;
            remaining.reserve(registered->definitions.size());
            for (const ChannelDefinition& definition : registered->definitions) {
              if (definition.key() != key) {
                remaining.push_back(definition);
              }
            }
            if (!replace_registered_channels(database_, registered->revision, remaining)) {
              return storage_failure();
            }
          }
          auto eviction = registry_->clear_or_drop_channel(channel, true);
          if (!eviction) {
            return std::unexpected(eviction.error());
          }
          // An error result has no room for notifications, so those already produced are delivered
          // here; otherwise they would be lost. On success they go back in the result, and
          // delivering them is the caller's part.
          if (eviction->stopped) {
            deliver_membership_batch(std::move(eviction->notifications));
            return std::unexpected(ChannelError::Encoding);
          }
          result.outcome = Outcome::Applied;
          result.departed_nicks = std::move(eviction->departed_nicks);
          result.notifications = std::move(eviction->notifications);
          return result;
        });
  });
}

std::expected<ClearChannelOutcome, ChannelError>
ChannelJobs::clear_channel(std::string_view channel, std::uint64_t actor_level,
                           const std::function<void(const std::string&)>& notify) const {
  return locked([&] {
    return with_channel_to_empty<ClearChannelOutcome>(
        *registry_, channel,
        [&](const ChannelSnapshot& live,
            ClearChannelOutcome& result) -> std::expected<ClearChannelOutcome, ChannelError> {
          using Outcome = ClearChannelOutcome::Outcome;
          // Equal levels are refused here too, and there is no exemption for Console as there is
          // in drop_channel.
          if (level_number_at_least(live.min_level, actor_level)) {
            result.outcome = Outcome::LevelTooHigh;
            return result;
          }
          auto eviction = registry_->clear_or_drop_channel(channel, false);
          if (!eviction) {
            return std::unexpected(eviction.error());
          }
          // Delivered before `stopped` is examined, so the notifications already produced go out
          // even when the job then ends with Encoding. Unlike a drop, the result carries no
          // notifications for the caller.
          deliver_membership_batch(std::move(eviction->notifications));
          if (eviction->stopped) {
            return std::unexpected(ChannelError::Encoding);
          }
          // The callback is optional. It runs with the command lock still held, so it must not
          // wait for another thread that needs that lock.
          if (notify) {
            notify(live.name);
          }
          // Only a channel with neither the registered mode nor a local definition is removed once
          // it is empty; otherwise it stays in place without members.
          if ((live.modes & ChannelModes::kRegistered) == 0 && !live.locally_defined) {
            // Someone may have joined since the clear let the registry go: the channel then
            // stays, and the clear has taken effect all the same.
            (void)registry_->remove_channel_if_empty(channel);
          }
          result.outcome = Outcome::Cleared;
          result.departed_nicks = std::move(eviction->departed_nicks);
          return result;
        });
  });
}

std::expected<ChannelBanEdit, ChannelError>
ChannelJobs::edit_bans(std::string_view channel, std::optional<std::string_view> actor_nick,
                       std::uint64_t actor_level, BanEditKind kind, std::string_view ban) const {
  return locked([&]() -> std::expected<ChannelBanEdit, ChannelError> {
    // The stored definitions and then the stored bans are put into the registry before the view is
    // taken, so the edit below starts from the stored list. Taking the view earlier would edit an
    // older list and write it back over the stored one.
    auto registered = load_into_registry(database_, *registry_);
    if (!registered) {
      return std::unexpected(registered.error());
    }
    auto stored_bans = load_channel_bans(database_);
    if (!stored_bans) {
      return storage_failure();
    }
    registry_->apply_stored_bans(*stored_bans);
    // Without a nick the job acts as the console: the nick is empty and the level is Console,
    // whatever `actor_level` says.
    auto view = actor_nick
                    ? registry_->operator_view(*actor_nick, actor_level, channel)
                    : registry_->operator_view({}, user_level_number(UserLevel::Console), channel);
    if (!view) {
      return std::unexpected(view.error());
    }
    ChannelBanEdit edit;
    // No view means an edit without a name and with `changed` still false; nothing is stored.
    if (!*view) {
      return edit;
    }
    // The bans are copied out of the view. The edit works on this copy, and the whole list is then
    // written to the database and to the registry.
    edit.name = (*view)->name;
    edit.bans = (*view)->bans;
    const auto same = [ban](const std::string& entry) { return ascii_equal(entry, ban); };
    switch (kind) {
    case BanEditKind::Add:
      // A ban already listed in another ASCII case counts as present, so the list stays as it is
      // and `changed` stays false.
      if (std::none_of(edit.bans.begin(), edit.bans.end(), same)) {
        edit.bans.emplace_back(ban);
        edit.entry = std::string(ban);
        edit.changed = true;
      }
      break;
    case BanEditKind::Remove: {
      // The ban as typed, else the form an add of the same word stores ("troll" was
      // kept as "troll!*"): an operator lifts a ban by the word he banned with.
      auto found = std::find_if(edit.bans.begin(), edit.bans.end(), same);
      if (found == edit.bans.end()) {
        const std::string stored_form = ban_mask_text(ban);
        found = std::find_if(edit.bans.begin(), edit.bans.end(), [&](const std::string& entry) {
          return ascii_equal(entry, stored_form);
        });
      }
      if (found != edit.bans.end()) {
        // The entry is moved out before the erase, since erasing invalidates the iterator. The
        // result thus shows the ban as it was listed, which may differ from what was typed.
        edit.entry = std::move(*found);
        edit.bans.erase(found);
        edit.changed = true;
      }
      break;
    }
    case BanEditKind::Clear:
      // Must be read before the list is emptied. Clearing an empty list is no change and causes no
      // write.
      edit.changed = !edit.bans.empty();
      edit.bans.clear();
      break;
    }
    if (!edit.changed) {
      return edit;
    }
    if ((*view)->locally_defined) {
      // The stored row is named exactly as the registered definition spells it.
      const ChannelDefinition* definition =
          find_definition_by_key(registered->definitions, name_key(*edit.name));
      if (definition == nullptr ||
          !replace_channel_bans(database_, definition->name(), edit.bans)) {
        return storage_failure();
      }
    }
    if (auto replaced = registry_->replace_bans(channel, edit.bans); !replaced) {
      return std::unexpected(replaced.error());
    }
    return edit;
  });
}

std::expected<OperatorListEdit, ChannelError>
ChannelJobs::set_operators(std::uint64_t actor_level, std::string_view channel,
                           std::span<const OperatorEditTarget> targets, bool remove) const {
  // The lock is taken here because store_operator_edit takes none itself; it must be called with
  // the job lock held.
  return locked([&] { return store_operator_edit(actor_level, channel, targets, remove); });
}

std::expected<OperatorListEdit, ChannelError>
ChannelJobs::store_operator_edit(std::uint64_t actor_level, std::string_view channel,
                                 std::span<const OperatorEditTarget> targets, bool remove) const {
  // A first pass that finds out whether the database is needed at all. Its answer is returned as
  // it stands when nothing has to be stored.
  auto edit = registry_->edit_operators(actor_level, channel, targets, remove, false);
  if (!edit) {
    return std::unexpected(edit.error());
  }
  // Storing needs a registered channel, a change, and either an Applied outcome somewhere or a
  // single outcome that is NotApplicable. Two NotApplicable outcomes with no Applied do not lead
  // to a store.
  const bool store_needed =
      edit->registered && edit->changed &&
      ((edit->outcomes.size() == 1 &&
        edit->outcomes.front() == OperatorEditOutcome::NotApplicable) ||
       std::ranges::find(edit->outcomes, OperatorEditOutcome::Applied) != edit->outcomes.end());
  if (!store_needed) {
    return edit;
  }
  auto registered = load_into_registry(database_, *registry_);
  if (!registered) {
    return std::unexpected(registered.error());
  }
  // Loading the stored set may have altered the operators the first pass worked from, so the edit
  // is worked out again and this second answer is the one stored and returned.
  edit = registry_->edit_operators(actor_level, channel, targets, remove, false);
  if (!edit) {
    return std::unexpected(edit.error());
  }
  if (!edit->changed || !edit->name) {
    return edit;
  }
  const ChannelDefinition* definition =
      find_definition_by_key(registered->definitions, name_key(*edit->name));
  if (definition == nullptr) {
    return storage_failure();
  }
  Registered stored = set_registered_channel_operators(database_, registered->revision,
                                                       definition->name(), edit->operators);
  if (!stored) {
    return storage_failure();
  }
  // The set handed back by the store is installed, so that the registry follows the stored
  // operators and revision.
  if (auto installed = registry_->apply_registered_channels(*stored); !installed) {
    return std::unexpected(installed.error());
  }
  return edit;
}

std::expected<ChannelVoiceEdit, ChannelError>
ChannelJobs::set_voices(std::string_view actor_nick, std::uint64_t actor_level,
                        std::string_view channel, std::span<const VoiceTarget> targets,
                        bool unvoice) const {
  return locked([&]() -> std::expected<ChannelVoiceEdit, ChannelError> {
    // The checks below run in a fixed order and the first that fails sets `error`: 1 for no
    // channel view, 2 for missing operator rights, 3 for a channel that is not moderated. No
    // target is looked at in these cases.
    auto view = registry_->channel_view_for_member(actor_nick, actor_level, channel);
    if (!view) {
      return std::unexpected(view.error());
    }
    ChannelVoiceEdit edit;
    if (!*view) {
      edit.error = 1;
      return edit;
    }
    edit.name = (*view)->name;
    if (!(*view)->has_operator_rights) {
      edit.error = 2;
      return edit;
    }
    // Voice lets a member speak where only the voiced may: it means nothing elsewhere.
    if (!(*view)->moderated) {
      edit.error = 3;
      return edit;
    }
    edit.voices = (*view)->voices;
    const bool two_byte = allow_two_byte_username();
    bool changed = false;
    // Each target adds exactly one outcome, in order, so callers can pair the two lists by
    // position. Targets work on the list as already edited: voicing "Ann" and then "ann" on an
    // empty list gives 0 and 2, and only "Ann" is added.
    for (const VoiceTarget& target : targets) {
      if (!validate_user_name(target.name, two_byte)) {
        edit.outcomes.push_back(1);
        continue;
      }
      const std::string folded = encoding::unicode_lowercase(target.name);
      const auto listed = std::ranges::find_if(edit.voices, [&](const std::string& entry) {
        return encoding::unicode_lowercase(entry) == folded;
      });
      // A target without a known level counts as not privileged.
      const bool privileged =
          target.level && is_moderator_or_above(saturated_user_level(*target.level));
      if (!unvoice) {
        // Outcome 2 covers both a name already listed and a target at moderator level or above,
        // who is not added to the list.
        if (listed != edit.voices.end() || privileged) {
          edit.outcomes.push_back(2);
        } else {
          edit.voices.push_back(target.name);
          edit.outcomes.push_back(0);
          changed = true;
        }
      } else if (listed == edit.voices.end()) {
        // Outcome 3 means the name was not listed. It is tested before the privilege, so 4 is
        // given only for a privileged target who is listed, and his entry stays.
        edit.outcomes.push_back(3);
      } else if (privileged) {
        edit.outcomes.push_back(4);
      } else {
        edit.voices.erase(listed);
        edit.outcomes.push_back(0);
        changed = true;
      }
    }
    // With no 0 among the outcomes the list is unchanged, and both writes are skipped.
    if (!changed) {
      return edit;
    }
    if ((*view)->locally_defined) {
      Registered registered = load_registered_channels(database_);
      if (!registered || !set_registered_channel_voices(database_, registered->revision, *edit.name,
                                                        edit.voices)) {
        return storage_failure();
      }
    }
    if (auto replaced = registry_->replace_voices(channel, edit.voices); !replaced) {
      return std::unexpected(replaced.error());
    }
    return edit;
  });
}

std::expected<ChannelRegistration, ChannelError>
ChannelJobs::register_channel(std::string_view name, bool prepend, bool check_limit) const {
  return locked([&]() -> std::expected<ChannelRegistration, ChannelError> {
    using Outcome = ChannelRegistration::Outcome;
    Registered registered = load_registered_channels(database_);
    if (!registered) {
      return storage_failure();
    }
    auto policy = load_channel_runtime_policy(database_);
    if (!policy) {
      return storage_failure();
    }
    auto prepared =
        registry_->prepare_registered_channel(*registered, *policy, name, prepend, check_limit);
    if (!prepared) {
      // Reaching the channel limit is reported as an outcome with a name to show, while other
      // errors are passed on. No display name was prepared, so it is rebuilt here: with `prepend`,
      // "lobby" becomes "#lobby" and "#lobby" stays as it is.
      if (prepared.error() == ChannelError::TooManyChannels) {
        std::string shown(name);
        if (prepend && !shown.starts_with('#')) {
          shown.insert(shown.begin(), '#');
        }
        return ChannelRegistration{Outcome::TooManyChannels, std::move(shown)};
      }
      return std::unexpected(prepared.error());
    }
    // The preparation holds either an existing channel or a creation waiting for its commit. The
    // std::get below relies on this branch having returned for the first.
    if (auto* existing = std::get_if<ExistingChannel>(&*prepared)) {
      return ChannelRegistration{Outcome::Exists, existing->name};
    }
    auto& creation = std::get<PreparedChannelCreation>(*prepared);
    auto definition = ChannelDefinition::for_new_channel(creation.display_name(), language_);
    if (!definition) {
      return std::unexpected(ChannelError::InvalidChannel);
    }
    definition->fill_default_texts(language_);
    if (!store_registered_channel(database_, registered->revision, *definition, {},
                                  RegisteredChannelChange::Upsert)) {
      return storage_failure(); // the preparation is dropped: nothing changed live
    }
    // Copied first because commit() is called on the moved creation, which must not be read
    // afterwards. The commit follows the successful store, so the channel goes live only once its
    // row exists.
    std::string display = creation.display_name();
    std::move(creation).commit();
    return ChannelRegistration{Outcome::Created, std::move(display)};
  });
}

} // namespace kestrum

#pragma once

// ChannelJobs: the bodies of the channel list's changing jobs: level, limit, topic,
// modes, drop, clear, bans, operators, voices and the registration of a new channel.
// Each changes the live channel in the registry and, for a channel registered on this
// server, the stored definition in the main database first (the topic alone is changed
// live first and stored after).
//
// Every body holds the job lock for its whole run, so jobs run one at a time and each
// load-change-store sequence sees the revision the previous job left: the revision read
// at the start is the expected revision of every store the job makes, and a change made
// meanwhile by another writer of the store (link sync, import) fails the store with a
// revision conflict, answered Storage. A body that throws releases the lock on its way
// out (its caller answers Storage), so one failed job never blocks the next. Lock order:
// the job lock, then the registry's command lock (drop, clear), then the registry's own
// lock inside each registry call; no body holds the registry lock across a store.
//
// Errors are ChannelError values: Storage for every failure of the registered channel
// store (load, store, a definition that cannot be built), the registry's own codes as
// they come. A missing channel is an ordinary result, never an error. Results carry the
// channel's display name as the registry holds it.
//
// The bodies block (SQLite): asynchronous callers run them on the blocking-work pool
// (StoredChannelList does). Thread-safe; copies share the lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channels/records/channel_default_topic.hpp"
#include "channels/records/channel_error.hpp"
#include "channels/registry/channel_registry.hpp"
#include "persistence/database/database.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// The job lock: one per channel list, shared by its copies.
struct ChannelJobLock {
  std::mutex mutex;
};

// set_level's outcome: 0 no such channel, 1 refused (levels: the one that refused),
// 2 unchanged, 3 changed (from `old_level` to `new_level`).
struct ChannelLevelChange {
  enum class Outcome : std::uint8_t { NoSuchChannel = 0, Refused = 1, Unchanged = 2, Changed = 3 };
  Outcome outcome = Outcome::NoSuchChannel;
  std::optional<std::string> name;
  std::uint64_t old_level = 0;
  std::uint64_t new_level = 0;

  friend bool operator==(const ChannelLevelChange&, const ChannelLevelChange&) = default;
};

// set_limit's and set_modes's answer for an existing channel: the values before and
// after (equal when nothing changed).
struct ChannelValueChange {
  std::string name;
  std::uint64_t old_value = 0;
  std::uint64_t new_value = 0;

  friend bool operator==(const ChannelValueChange&, const ChannelValueChange&) = default;
};

// What set_modes is asked about the registration.
enum class RegistrationRequest : std::uint8_t { Unregister = 0, Register = 1, Unchanged = 2 };

// drop_channel's outcome: 0 no such channel, 1 refused, 2 dropped (with the departed
// members' nicks and the notices the caller delivers).
struct ChannelDropResult {
  enum class Outcome : std::uint8_t { NoSuchChannel = 0, Refused = 1, Applied = 2 };
  Outcome outcome = Outcome::NoSuchChannel;
  std::optional<std::string> name;
  std::vector<std::string> departed_nicks;
  ChannelNotificationBatch notifications;
};

// clear_channel's outcome: 0 no such channel, 1 the channel's level is not below the
// actor's, 2 cleared (its notices already delivered).
struct ClearChannelOutcome {
  enum class Outcome : std::uint8_t { NoSuchChannel = 0, LevelTooHigh = 1, Cleared = 2 };
  Outcome outcome = Outcome::NoSuchChannel;
  std::optional<std::string> name;
  std::vector<std::string> departed_nicks;

  friend bool operator==(const ClearChannelOutcome&, const ClearChannelOutcome&) = default;
};

// What edit_bans is asked.
enum class BanEditKind : std::uint8_t { Add = 0, Remove = 1, Clear = 2 };

// edit_bans's answer: the display name (none: no such channel), the list after the edit,
// whether it changed, and the ban added or removed as the list holds it.
struct ChannelBanEdit {
  std::optional<std::string> name;
  std::vector<std::string> bans;
  bool changed = false;
  std::string entry;

  friend bool operator==(const ChannelBanEdit&, const ChannelBanEdit&) = default;
};

// register_channel's outcome: 0 created, 1 a channel of that name exists (its display
// name), 2 too many channels (the requested name, "#" put in front under the prepend
// flag).
struct ChannelRegistration {
  enum class Outcome : std::uint8_t { Created = 0, Exists = 1, TooManyChannels = 2 };
  Outcome outcome = Outcome::Created;
  std::string name;

  friend bool operator==(const ChannelRegistration&, const ChannelRegistration&) = default;
};

// One target of a voice change: the name as given and its level when the user is known
// (none: unknown, treated as a User).
struct VoiceTarget {
  std::string name;
  std::optional<std::uint64_t> level;
};

// set_voices's answer. `error`: 0 none, 1 no such channel, 2 permission denied (no
// operator rights), 3 the channel is not moderated (nothing changes). One
// outcome per target: 0 applied, 1 invalid user name, 2 already voiced (or a Moderator
// or higher to voice), 3 not voiced, 4 a Moderator or higher to unvoice.
struct ChannelVoiceEdit {
  std::uint8_t error = 0;
  std::optional<std::string> name;
  std::vector<std::uint8_t> outcomes;
  std::vector<std::string> voices;

  friend bool operator==(const ChannelVoiceEdit&, const ChannelVoiceEdit&) = default;
};

// What a voice or operator change announced by a linked server did: NotApplicable for
// an absent channel (and, for operators, a channel of level Moderator or above, whose
// members hold operator rights by level), Unchanged when the list already was so.
// `channel` is the display name, `member` the name as given.
struct LinkedRoleChange {
  enum class Outcome : std::uint8_t { NotApplicable = 0, Unchanged = 1, Changed = 2 };
  Outcome outcome = Outcome::NotApplicable;
  std::string channel;
  std::string member;

  friend bool operator==(const LinkedRoleChange&, const LinkedRoleChange&) = default;
};

// A registered channel as the administration creates or updates it.
struct RegisteredChannelRequest {
  std::string name;
  std::string topic;
  bool is_private = false;
  UserLevel min_level = UserLevel::User;
  std::uint16_t member_limit = kDefaultChannelMemberLimit;
  bool is_anonymous = false;
};

// Why upsert_registered_channel stored nothing (or, for Failed, why the live registry
// did not follow).
enum class RegisteredChannelUpsertError : std::uint8_t {
  Invalid = 0,   // no valid definition, or a name breaking the channel-name rule
  Duplicate = 1, // create: the name (any ASCII case) is registered already
  NotFound = 2,  // update: the name is not registered
  TooMany = 3,   // the registered list is full
  Conflict = 4,  // another writer changed the list meanwhile
  Failed = 5,    // any other failure, or the registry refused the stored set
};

// Why set_channel_motd changed nothing.
enum class ChannelMotdError : std::uint8_t {
  NotFound = 0,    // a name breaking the channel-name rule, or not registered
  Unavailable = 1, // the list could not be loaded or stored, or the registry refused it
};

class ChannelJobs {
public:
  ChannelJobs(Database database, std::shared_ptr<ChannelRegistry> registry,
              ProtocolLanguage language);

  // Minimum level `new_level` by an actor of `actor_level`: refused (without reading the
  // channel) below Moderator or below the new level; refused when the channel's level is
  // above the actor's; unchanged at the same level.
  [[nodiscard]] std::expected<ChannelLevelChange, ChannelError>
  set_level(std::string_view channel, std::uint64_t actor_level, std::uint64_t new_level) const;
  // The member limit (no rights checked here); none for an absent channel.
  [[nodiscard]] std::expected<std::optional<ChannelValueChange>, ChannelError>
  set_limit(std::string_view channel, std::uint16_t limit) const;
  // The topic, with the 410 notices for the members (ChannelRegistry::replace_topic);
  // none when nothing changed or no such channel. A registered channel's failed store
  // is Storage, after the live topic has changed: the notices are then delivered here.
  [[nodiscard]] std::expected<std::optional<TopicChange>, ChannelError>
  set_topic(std::string_view channel, std::string_view topic, bool rich_text_allowed) const;
  // The mode bits (the low four; REGISTERED follows the registration) and the
  // registration. Registering stores the live channel as a definition; unregistering
  // deletes its row and keeps the live channel. Values are the mode bits before and
  // after; none for an absent channel.
  [[nodiscard]] std::expected<std::optional<ChannelValueChange>, ChannelError>
  set_modes(std::string_view channel, std::uint64_t modes, RegistrationRequest request) const;
  // Removes the channel and its registration: refused when the channel's level is at
  // least the actor's and not 5 (Console).
  [[nodiscard]] std::expected<ChannelDropResult, ChannelError>
  drop_channel(std::string_view channel, std::uint64_t actor_level) const;
  // Removes every member and keeps the channel (a dynamic channel that stays empty then
  // goes): refused when the channel's level is not below the actor's. The notices go to
  // the former members here; then `notify` is called with the display name (the
  // operator notice). An Encoding stop delivers what was built and answers Encoding.
  [[nodiscard]] std::expected<ClearChannelOutcome, ChannelError>
  clear_channel(std::string_view channel, std::uint64_t actor_level,
                const std::function<void(const std::string&)>& notify) const;
  // Adds, removes or clears a ban for an actor (none: the server acts). Bans compare
  // ignoring ASCII case; a remove takes the ban as given, else its stored form
  // (ban_mask_text). A Leech or User without operator rights is PermissionDenied.
  [[nodiscard]] std::expected<ChannelBanEdit, ChannelError>
  edit_bans(std::string_view channel, std::optional<std::string_view> actor_nick,
            std::uint64_t actor_level, BanEditKind kind, std::string_view ban) const;
  // Adds or removes channel operators (ChannelRegistry::edit_operators). For a
  // registered channel the list is stored and the stored set installed.
  [[nodiscard]] std::expected<OperatorListEdit, ChannelError>
  set_operators(std::uint64_t actor_level, std::string_view channel,
                std::span<const OperatorEditTarget> targets, bool remove) const;
  // Voices or unvoices the targets for an actor who needs operator rights.
  [[nodiscard]] std::expected<ChannelVoiceEdit, ChannelError>
  set_voices(std::string_view actor_nick, std::uint64_t actor_level, std::string_view channel,
             std::span<const VoiceTarget> targets, bool unvoice) const;
  // The server acts on a linked server's word: `member` is added to the voice list
  // (`granted`) or taken off it, with no rights checked and no level rule (the linked
  // server judged it). Stored first for a registered channel. With `moderated_only` a
  // channel that is not moderated here changes nothing (Unchanged), as an initial sync
  // takes voices only for moderated channels.
  [[nodiscard]] std::expected<LinkedRoleChange, ChannelError>
  apply_linked_voice(std::string_view channel, std::string_view member, bool granted,
                     bool moderated_only) const;
  // The same for the operator list (as set_operators stores it). With `live_only` the
  // live list changes and nothing is stored, as an initial sync takes operators.
  [[nodiscard]] std::expected<LinkedRoleChange, ChannelError>
  apply_linked_operator(std::string_view channel, std::string_view member, bool granted,
                        bool live_only) const;
  // Creates and registers a new channel `name` ("#" in front under `prepend`); under
  // `check_limit` a registry at the policy's max_channels_total refuses it.
  [[nodiscard]] std::expected<ChannelRegistration, ChannelError>
  register_channel(std::string_view name, bool prepend, bool check_limit) const;

  // The administration's create (`create`) or update of a registered channel: the whole
  // list is stored at once and the live registry follows. A creation gets the default
  // topic (when none is given) and MOTD and an empty anonymous label, and goes to the
  // end; an update takes the new topic, privacy, level, limit and anonymity and keeps
  // the stored name, position, operators, voices, bans, moderation and topic rule, MOTD
  // and anonymous label. Answers the stored name.
  [[nodiscard]] std::expected<std::string, RegisteredChannelUpsertError>
  upsert_registered_channel(const RegisteredChannelRequest& request, bool create) const;
  // Removes the registered channel of that name (any ASCII case); the others keep their
  // order. InvalidChannel for a bad or unregistered name, Storage when the list cannot
  // be loaded or stored, or the registry's error. Answers the stored name.
  [[nodiscard]] std::expected<std::string, ChannelError>
  unregister_channel(std::string_view name) const;
  // Replaces the MOTD of the registered channel of that name (any ASCII case): stored
  // under the revision read first, then made live. A change made meanwhile by another
  // writer is Unavailable; nothing changes then. Answers the stored name.
  [[nodiscard]] std::expected<std::string, ChannelMotdError>
  set_channel_motd(std::string_view name, std::string motd) const;

  [[nodiscard]] const std::shared_ptr<ChannelRegistry>& registry() const noexcept {
    return registry_;
  }

private:
  // set_operators's body, under the job lock the caller holds.
  [[nodiscard]] std::expected<OperatorListEdit, ChannelError>
  store_operator_edit(std::uint64_t actor_level, std::string_view channel,
                      std::span<const OperatorEditTarget> targets, bool remove) const;

  // Runs `body` under the job lock (see the top of this file).
  template <class Body>
  auto locked(Body&& body) const -> decltype(body()) {
    const std::lock_guard lock(lock_->mutex);
    return body();
  }

  Database database_;
  std::shared_ptr<ChannelRegistry> registry_;
  ProtocolLanguage language_;
  std::shared_ptr<ChannelJobLock> lock_;
};

} // namespace kestrum

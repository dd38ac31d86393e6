#pragma once

// The registered channel store: the registered channels of the server in the main
// database, one `registered_channels` row per channel, the bans of each in
// `channel_bans`, and one revision for the whole set in `registered_channel_state`.
//
// Revisions. Every change of the set names the revision of the snapshot it is based on
// (the expected revision), runs in one BEGIN IMMEDIATE transaction that first checks it
// against the stored one and then raises the stored one by exactly one, and answers the
// complete list as it stands after the change, so the caller can replace its copy
// without a second read. Of two writers working from one snapshot exactly one succeeds;
// the other gets RevisionConflict and nothing it asked for is written. The store never
// retries: reloading and trying again, or reporting, is the caller's decision. Ban-only
// changes (replace_channel_bans) neither check nor raise the revision.
//
// What the store keeps true, and every read enforces:
//   - at most 1023 registered channels;
//   - the display order (the row's position) runs 0, 1, 2, ... without gaps, a new
//     channel going to the end;
//   - no two channels share a channel key (channels/records/channel_names.hpp), although
//     the names may differ in case;
//   - each channel's ban list runs 0, 1, 2, ... without gaps and holds no empty entry and
//     no two entries equal ignoring ASCII case.
// A stored set that breaks one of them makes every read fail with InvalidStoredChannel,
// and with it every revisioned write (each rereads the rows). Only the operator lists
// degrade instead: an operator list that is not a JSON array of strings is read as empty
// and logged as "KESTRUM_CHANNEL_OPERATORS_DEGRADED channel=<stored name>
// reason=invalid-json"; an entry that is not a valid user name, or repeats an earlier
// one after Unicode lower-casing, is dropped and logged with "reason=invalid-entry".
//
// User-name mode: operator and voice names are checked in the process-wide user-name
// mode (allow_two_byte_username, persistence/names/login_names.hpp), read once per operation.
//
// Errors (ChannelStoreError), each leaving the database as it was (writes roll back):
//   Persistence           the connection could not be opened
//   Storage               a statement, BEGIN, COMMIT or row read failed; a column of the
//                         wrong SQLite type; a ban that repeats another ignoring case
//   InvalidChannel        a name, operator, voice or ban given by the caller breaks its rule
//   InvalidStoredChannel  the stored set breaks a rule; a named channel is not stored
//   DuplicateChannel      a replacement list repeats a channel key or holds a bad name
//   TooManyChannels       the change would make more than 1023 channels
//   RevisionConflict      the expected revision is not the stored one
//   RevisionOverflow      the expected revision is 2^64 - 1, or its successor does not
//                         fit the stored (signed 64-bit) column
//
// The functions keep no state; each opens its own connection. Every one blocks:
// asynchronous callers run them on the blocking-work pool. Any thread may call any of
// them at any time; writers serialise on SQLite's write lock (the busy timeout of
// Database::open_connection bounds the wait).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channels/records/channel_definition.hpp"
#include "channels/records/channel_store_error.hpp"
#include "channels/records/registered_channel_snapshot.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

// What store_registered_channel does with the definition.
enum class RegisteredChannelChange : std::uint8_t {
  // Register a new channel at the end of the order with all its fields and the bans;
  // or, when a channel of the same key is stored, update that one's topic, privacy,
  // moderation, topic rule, member limit and minimum level and replace its bans. The
  // stored name (and its case), position, operators, voices, MOTD and anonymity of an
  // updated channel stay as stored.
  Upsert,
  // As Upsert, but an updated channel also takes the definition's operators, voices and
  // anonymity (its flag and label): how a channel a linked server's channel replaced is
  // stored. The stored name, position and MOTD stay.
  Mirror,
  // Unregister the stored channel of the same key (its bans go with it, later channels
  // move up one place). An unknown channel changes nothing, but the revision still rises.
  // The bans argument is not used.
  Unregister,
};

// One channel's voices for set_registered_channel_voices_batch.
struct ChannelVoiceList {
  std::string channel;
  std::vector<std::string> voices;
};

// The registered channels and the revision, read in one consistent state. A revision
// below 1 is InvalidStoredChannel. Operator and voice names are read under
// `multibyte_user_names` when given, else under this process's user-name mode; a reader
// of a data root this process does not serve (an import target) gives that root's mode.
[[nodiscard]] std::expected<RegisteredChannelSnapshot, ChannelStoreError>
load_registered_channels(const Database& database,
                         std::optional<bool> multibyte_user_names = std::nullopt);

// The same, read only when the stored revision is newer than `installed` (or `installed`
// is none); otherwise a set with the stored revision, no definitions and `complete`
// clear, without reading the rows.
[[nodiscard]] std::expected<RegisteredChannelSnapshot, ChannelStoreError>
load_registered_channels_newer_than(const Database& database,
                                    std::optional<std::uint64_t> installed);

// Registers, updates or unregisters one channel (see RegisteredChannelChange). A new
// channel beyond the 1023rd is TooManyChannels; an empty ban is InvalidChannel.
[[nodiscard]] std::expected<RegisteredChannelSnapshot, ChannelStoreError>
store_registered_channel(const Database& database, std::uint64_t expected_revision,
                         const ChannelDefinition& definition, std::span<const std::string> bans,
                         RegisteredChannelChange change);

// Replaces the operator list of the channel stored under exactly `channel` (byte for
// byte: another letter case is InvalidStoredChannel). The name and the list are checked
// (InvalidChannel) before the database is opened.
[[nodiscard]] std::expected<RegisteredChannelSnapshot, ChannelStoreError>
set_registered_channel_operators(const Database& database, std::uint64_t expected_revision,
                                 std::string_view channel, std::span<const std::string> operators);

// Replaces the voice list of the stored channel whose key is that of `channel` (any
// letter case); an unknown channel is InvalidStoredChannel. Checked as the operators are.
[[nodiscard]] std::expected<RegisteredChannelSnapshot, ChannelStoreError>
set_registered_channel_voices(const Database& database, std::uint64_t expected_revision,
                              std::string_view channel, std::span<const std::string> voices);

// set_registered_channel_voices for every entry, in one transaction with one revision
// increase; every entry is checked before the database is opened. An empty batch
// changes nothing and answers load_registered_channels (the revision does not rise).
[[nodiscard]] std::expected<RegisteredChannelSnapshot, ChannelStoreError>
set_registered_channel_voices_batch(const Database& database, std::uint64_t expected_revision,
                                    std::span<const ChannelVoiceList> lists);

// Replaces the whole set with `definitions`, in that order. A definition whose key was
// stored keeps the old operators (voices) when its own list is empty, always keeps the
// old moderation and topic rule, and keeps the old bans under its new name; the others
// are stored as given, without bans. 1024 or more definitions are TooManyChannels, a
// repeated key DuplicateChannel (both before the database is opened); a missing
// revision row is InvalidStoredChannel. Answers a fresh load after the commit.
[[nodiscard]] std::expected<RegisteredChannelSnapshot, ChannelStoreError>
replace_registered_channels(const Database& database, std::uint64_t expected_revision,
                            std::span<const ChannelDefinition> definitions);

// Replaces the ban list of the channel stored under exactly `channel` (an empty list
// clears it); no such row is InvalidStoredChannel. The revision is neither checked nor
// raised, so this never conflicts.
[[nodiscard]] std::expected<void, ChannelStoreError>
replace_channel_bans(const Database& database, std::string_view channel,
                     std::span<const std::string> bans);

// Every stored ban, grouped by channel key. A stored channel name that breaks the
// channel-name rule is InvalidChannel.
[[nodiscard]] std::expected<ChannelBanMap, ChannelStoreError>
load_channel_bans(const Database& database);

} // namespace kestrum

#pragma once

// ChannelDefinition: one registered channel, the channel that the server keeps across
// restarts in the main database. It is built when a channel is registered (channel
// commands, the administration API, the import), read back from the stored rows by the
// registered channel store (registered_channel_store.hpp) and turned into a live channel
// by the channel registry.
//
// Invariants that every constructor and setter keeps: the name passes the channel-name
// rule (channel_names.hpp); the member limit is at least 2; every operator and every
// voice is a valid user name in the user-name mode the setter was given, and no two
// entries of one list are equal after Unicode lower-casing. Those fields are therefore
// reached through accessors; the other fields are free and public. Nothing here checks
// the topic, or the minimum level beyond its type: the store's schema does.
//
// Name list text: the operator and voice lists are stored as compact JSON arrays of JSON
// strings in list order ("[]" for an empty list, `["Bob","Ann"]`), with standard JSON
// escaping. Reading accepts any JSON array of strings.
//
// A plain value, copied freely and owned by whoever holds it. Everything here is pure
// (no database, no lock) and thread-safe. Every refusal is ChannelStoreError
// InvalidChannel; a failed setter leaves the definition as it was.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channels/records/channel_snapshot.hpp"
#include "channels/records/channel_store_error.hpp"
#include "core/user_level.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

class ChannelDefinition {
public:
  // A definition for a name given by a user or an administrator: the name goes through
  // normalize_registered_channel_name. Empty operators, voices, MOTD and anonymous label;
  // not moderated, topic not changeable, not anonymous. Refused: a name the
  // normalisation refuses, a member limit below 2.
  [[nodiscard]] static std::expected<ChannelDefinition, ChannelStoreError>
  create(std::string_view name, std::string topic, bool is_private, UserLevel min_level,
         std::uint16_t member_limit);

  // As create, but the name is only checked against the channel-name rule and kept byte
  // for byte (stored rows, live channels).
  [[nodiscard]] static std::expected<ChannelDefinition, ChannelStoreError>
  from_parts(std::string_view name, std::string topic, bool is_private, UserLevel min_level,
             std::uint16_t member_limit);

  // The definition of a channel created on request: the name (channel-name rule, used
  // unchanged), the default topic of `language` for it (protocol text 38), public,
  // minimum level User, member limit 100.
  [[nodiscard]] static std::expected<ChannelDefinition, ChannelStoreError>
  for_new_channel(std::string_view name, ProtocolLanguage language);

  // The definition that stores a live channel: its display name, topic, minimum level,
  // member limit, the PRIVATE, MODERATED and TOPIC mode bits, and its operator and voice
  // lists, each checked in the user-name mode `multibyte_user_names`. Entries that repeat
  // an earlier one after Unicode lower-casing are dropped first (the first spelling
  // stays), so a live list holding "Bob" and "bob" keeps "Bob". The MOTD, bans,
  // anonymity and REGISTERED bit are not carried. Refused: a name that breaks the
  // channel-name rule, a member limit below 2, a minimum level above 5 (Console), an
  // operator or voice that is not a valid user name.
  [[nodiscard]] static std::expected<ChannelDefinition, ChannelStoreError>
  from_live_channel(const ChannelSnapshot& snapshot, bool multibyte_user_names);

  // Fills an empty topic with the default topic and an empty MOTD with the default
  // channel MOTD for the name, both in `language`; texts already set stay.
  void fill_default_texts(ProtocolLanguage language);

  // Replace the whole operator (voice) list with `names`, kept in their order and case.
  // Refused: an entry that validate_user_name refuses in the given mode, or one that
  // repeats an earlier entry after Unicode lower-casing.
  [[nodiscard]] std::expected<void, ChannelStoreError>
  set_operators(std::span<const std::string> names, bool multibyte_user_names);
  [[nodiscard]] std::expected<void, ChannelStoreError>
  set_voices(std::span<const std::string> names, bool multibyte_user_names);

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  // The channel key of the name.
  [[nodiscard]] std::string key() const;
  [[nodiscard]] std::uint16_t member_limit() const noexcept { return member_limit_; }
  [[nodiscard]] const std::vector<std::string>& operators() const noexcept { return operators_; }
  [[nodiscard]] const std::vector<std::string>& voices() const noexcept { return voices_; }

  std::string topic;
  bool is_private = false;
  UserLevel min_level = UserLevel::User;
  std::string motd;
  bool is_moderated = false;
  bool is_topic_changeable = false;
  bool is_anonymous = false;
  std::string anonymous_label;

  friend bool operator==(const ChannelDefinition&, const ChannelDefinition&) = default;

private:
  ChannelDefinition(std::string name, std::uint16_t member_limit)
      : name_(std::move(name)), member_limit_(member_limit) {}
  // The list setters' one body: checks `names` and then replaces `list` with them.
  [[nodiscard]] static std::expected<void, ChannelStoreError>
  replace_name_list(std::vector<std::string>& list, std::span<const std::string> names,
                    bool multibyte_user_names);

  std::string name_;
  std::uint16_t member_limit_;
  std::vector<std::string> operators_;
  std::vector<std::string> voices_;
};

// Nothing when every entry of `names` is a valid user name in the given mode and no two
// are equal after Unicode lower-casing; InvalidChannel otherwise. The check of the list
// setters, for callers that store a list without building a definition.
[[nodiscard]] std::expected<void, ChannelStoreError>
check_channel_name_list(std::span<const std::string> names, bool multibyte_user_names);

// The first definition whose key equals `key` (definitions always pass the name rule),
// or null. The pointer is into `definitions`.
[[nodiscard]] const ChannelDefinition*
find_definition_by_key(std::span<const ChannelDefinition> definitions,
                       std::string_view key) noexcept;

// The name list text of `names`.
[[nodiscard]] std::string channel_name_list_text(std::span<const std::string> names);
// The entries of a name list text, or none when `text` is not a JSON array of strings.
[[nodiscard]] std::optional<std::vector<std::string>>
parse_channel_name_list_text(std::string_view text);

} // namespace kestrum

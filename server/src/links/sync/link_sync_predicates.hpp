#pragma once

// The comparisons the server-link synchronisation runs on the names a peer sends: the
// link name rule and the nick rule, and the membership, nick and ban filters and the
// name groups over them; and the change test of the servers' sync records.
//
// Case-folded name: the Unicode lower case of a name, each character replaced by its
// full lower-case mapping on its own (encoding/unicode_case.hpp); two names are the same
// when their folded forms are equal byte for byte.
//
// Nothing here keeps state. Pure and thread-compatible.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "encoding/unicode_case.hpp"
#include "links/frames/server_publication.hpp"
#include "persistence/access/ban_rows.hpp"

namespace kestrum {

// The two name rules of link comparisons. The peer's name is the one folded; a name held
// here is folded when compared and never rewritten.
//
// Link name rule (channel names and the other names the channel registry keys): a name
// takes part only when it is 1 to 32 bytes without NUL, line feed or carriage return; an
// invalid name matches nothing, not even itself. Valid names are equal when equal after
// ASCII lower-casing (A-Z only; other bytes, UTF-8 included, compare as they are).
[[nodiscard]] bool is_link_name(std::string_view name) noexcept;
[[nodiscard]] bool link_names_equal(std::string_view left, std::string_view right) noexcept;
// Nick rule: equal when the full Unicode lower-case forms are equal byte for byte.
[[nodiscard]] bool nicks_equal(std::string_view left, std::string_view right);

// A user's presence in a channel as a link lists it.
struct ChannelMemberPair {
  std::string channel;
  std::string nick;

  friend bool operator==(const ChannelMemberPair&, const ChannelMemberPair&) = default;
};

// Removes every pair that names the channel (link name rule) and the nick (nick rule),
// keeping the order of the rest.
void remove_channel_member(std::vector<ChannelMemberPair>& pairs, std::string_view channel,
                           std::string_view nick);
// What those rules compare of a pair: the channel in ASCII lower case and the
// case-folded nick. Two pairs match exactly when their keys are equal; none for a
// channel that matches nothing (not a link name). Kept in a set beside a long list of
// pairs, it answers whether the list holds a pair in one look-up.
using ChannelMemberKey = std::pair<std::string, std::string>;
[[nodiscard]] std::optional<ChannelMemberKey> channel_member_key(std::string_view channel,
                                                                 std::string_view nick);
// Removes every name whose Unicode lower case is in `known`, keeping the order of the rest.
void remove_known_names(std::vector<std::string>& names, const std::set<std::string>& known);

// What a linked server is told that a channel gives one of its members: operator rights
// from the channel's operator list, voice from its voice list while the channel is
// moderated (nick rule). A Moderator or above is told nothing: its level alone gives it
// operator rights on every server. The initial sync's operator and voice pairs and the
// answer to a remote user's join both follow this rule.
struct ChannelGrantsToTell {
  bool operator_rights = false;
  bool voice = false;

  [[nodiscard]] bool any() const noexcept { return operator_rights || voice; }
  friend bool operator==(const ChannelGrantsToTell&, const ChannelGrantsToTell&) = default;
};
// `modes`: the channel's mode bits (4 MODERATED); `level`: the member's user level.
[[nodiscard]] ChannelGrantsToTell channel_grants_to_tell(std::span<const std::string> operators,
                                                         std::span<const std::string> voices,
                                                         std::uint64_t modes, std::string_view nick,
                                                         std::uint64_t level);

// Name groups (nick rule): values gathered under the case-folded name they came with.
// A group keeps the name as first given and its values in arrival order; the map is
// ordered by the folded names' bytes.
template <class Value>
struct NameGroup {
  std::string name;
  std::vector<Value> values;
};
template <class Value>
using NameGroups = std::map<std::string, NameGroup<Value>, std::less<>>;
// Adds `value` to the group of `name`'s folded form; a new group takes `name` as given,
// a later name of the same group is dropped.
template <class Value>
void group_values_by_name(NameGroups<Value>& groups, std::string_view name, Value value) {
  std::string folded = encoding::unicode_lowercase(name);
  if (const auto found = groups.find(folded); found != groups.end()) {
    found->second.values.push_back(std::move(value));
    return;
  }
  std::vector<Value> values;
  values.push_back(std::move(value));
  groups.emplace(std::move(folded), NameGroup<Value>{std::string(name), std::move(values)});
}

// The change test of id-keyed sync records: a server's publication (SyncRecord, keyed by
// its server id; two are the same content when every field is equal, texts compared
// exactly) or the removal of an id.
using SyncRecord = ServerPublication;
using SyncRecords = std::map<std::int32_t, SyncRecord>;
struct SyncRemoval {
  std::int32_t id = 0;
};
using SyncItem = std::variant<SyncRecord, SyncRemoval>;
// With `known` the records already known and `received` the records now held: true for
// a record that is new or changed against `known` and held in `received` as it is, and
// for the removal of an id that `known` holds and `received` no longer does; false for
// anything else (a record `known` holds as it is, a removal of an id never known).
[[nodiscard]] bool sync_record_needs_apply(const SyncRecords& known, const SyncRecords& received,
                                           const SyncItem& item);

// The key of a ban a link reports: an absent part matches only an absent part.
struct LinkBanKey {
  std::optional<std::string> user;
  std::optional<std::string> address;

  friend bool operator==(const LinkBanKey&, const LinkBanKey&) = default;
};
// Whether some ban row has the key's user and address masks (exact bytes).
[[nodiscard]] bool has_ban_key(std::span<const LinkBanRow> bans, const LinkBanKey& key);

} // namespace kestrum

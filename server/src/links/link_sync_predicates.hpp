#pragma once

// The comparisons the server-link synchronisation runs while it builds the lists it
// sends and applies: grouping named values by their case-folded name, two name
// filters, and the change test of id-keyed sync records.
//
// Case-folded name: the Unicode lower case of a name, each character replaced by its
// full lower-case mapping on its own (encoding/unicode_case.hpp); two names are the same
// when their folded forms are equal byte for byte. Record texts, by contrast, are
// compared exactly.
//
// Nothing here keeps state: `group_values_by_name` adds to the map it is given and
// `is_first_known_match` to the set it is given. Pure and thread-compatible.

#include <array>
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
#include "persistence/ban_rows.hpp"

namespace kestrum {

// The values given under one case-folded name: the name as first given, and the values
// in arrival order.
template <class Value>
struct NameGroup {
  std::string name;
  std::vector<Value> values;

  friend bool operator==(const NameGroup&, const NameGroup&) = default;
};

// Case-folded name to its group, in byte order of the folded names.
template <class Value>
using NameGroupMap = std::map<std::string, NameGroup<Value>>;

// Adds `value` to the group of `name`'s folded form; a new group keeps `name` as given.
template <class Value>
void group_values_by_name(NameGroupMap<Value>& groups, std::string_view name, Value value) {
  auto [group, inserted] = groups.try_emplace(encoding::unicode_lowercase(name));
  if (inserted) {
    group->second.name = std::string(name);
  }
  group->second.values.push_back(std::move(value));
}

// An item of the name filters: a name and the identifier pair it is known by.
struct SyncNamedItem {
  std::string name;
  std::int64_t first_id = 0;
  std::int32_t second_id = 0;

  friend bool operator==(const SyncNamedItem&, const SyncNamedItem&) = default;
};

// Whether `item` is the first of its folded name to match the reference list: the
// first reference entry with the item's identifier pair and the same folded name
// decides; the item's folded name then joins `kept`, and the answer is whether it was
// new there. An entry with the same pair but another name is passed over. No match:
// false, and `kept` is unchanged.
[[nodiscard]] bool is_first_known_match(std::span<const SyncNamedItem> references,
                                        std::set<std::string>& kept, const SyncNamedItem& item);

// Whether no entry of `entries` has `item`'s folded name (an empty list: true).
[[nodiscard]] bool name_not_listed(std::span<const SyncNamedItem> entries,
                                   const SyncNamedItem& item);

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
// Whether some listed name equals the first wanted name (nick rule); false without one.
[[nodiscard]] bool contains_nick(std::span<const std::string> names,
                                 std::span<const std::string> wanted);
// Removes every name whose Unicode lower case is in `known`, keeping the order of the rest.
void remove_known_names(std::vector<std::string>& names, const std::set<std::string>& known);

// The key of a ban a link reports: an absent part matches only an absent part.
struct LinkBanKey {
  std::optional<std::string> user;
  std::optional<std::string> address;

  friend bool operator==(const LinkBanKey&, const LinkBanKey&) = default;
};
// Whether some ban row has the key's user and address masks (exact bytes).
[[nodiscard]] bool has_ban_key(std::span<const LinkBanRow> bans, const LinkBanKey& key);

// One id-keyed record of the synchronisation.
struct SyncRecord {
  std::uint32_t id = 0;
  std::array<std::string, 5> texts{};
  std::uint32_t number = 0;
  std::uint16_t short_number = 0;
  std::array<std::uint8_t, 3> flags{};

  // Every field but the id equal (texts byte for byte), and the ids too.
  [[nodiscard]] bool same_content(const SyncRecord& other) const noexcept;
};

// The removal of the record with `id`.
struct SyncRemoval {
  std::uint32_t id = 0;
};

using SyncItem = std::variant<SyncRecord, SyncRemoval>;
using SyncRecordMap = std::map<std::uint32_t, SyncRecord>;

// Whether `item` must be applied, given the records already known (`known`) and those
// just received (`received`):
//   a record equal to the known one with its id        -> false
//   otherwise a record whose id `received` holds        -> same content as that one
//   otherwise a record                                  -> false
//   a removal of an id `known` lacks                    -> false
//   a removal of an id `known` holds and `received` not -> true
//   a removal of an id both hold                        -> false
[[nodiscard]] bool sync_record_needs_apply(const SyncRecordMap& known,
                                           const SyncRecordMap& received, const SyncItem& item);

} // namespace kestrum

/*
 * Decides which names, pairs, bans and records count as the same during link synchronisation.
 * Channel names go through a validity check and ASCII lower-casing, nicks and item names through
 * Unicode lower-casing, ban masks and record texts through exact comparison. The set-based lookups
 * work only when their sets hold keys folded by the same rule.
 */
#include "links/link_sync_predicates.hpp"

#include <algorithm>

namespace kestrum {

namespace {

char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool is_link_name(std::string_view name) noexcept {
  // The length 3 is spelled out because the literal begins with NUL; built from the pointer alone,
  // the view would be empty and no character would be refused.
  return !name.empty() && name.size() <= 32 && name.find_first_of(std::string_view("\0\n\r", 3)) ==
                                                   std::string_view::npos;
}

bool link_names_equal(std::string_view left, std::string_view right) noexcept {
  return is_link_name(left) && is_link_name(right) &&
         std::ranges::equal(left, right, [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

bool nicks_equal(std::string_view left, std::string_view right) {
  return encoding::unicode_lowercase(left) == encoding::unicode_lowercase(right);
}

// `channel` and `nick` must not view strings inside `pairs`, since erasing moves elements while
// the comparison is still in use.
void remove_channel_member(std::vector<ChannelMemberPair>& pairs, std::string_view channel,
                           std::string_view nick) {
  std::erase_if(pairs, [&](const ChannelMemberPair& pair) {
    return link_names_equal(pair.channel, channel) && nicks_equal(pair.nick, nick);
  });
}

std::optional<ChannelMemberKey> channel_member_key(std::string_view channel,
                                                  std::string_view nick) {
  if (!is_link_name(channel)) {
    return std::nullopt;
  }
  std::string lowered(channel);
  std::ranges::transform(lowered, lowered.begin(), ascii_lower);
  return ChannelMemberKey{std::move(lowered), encoding::unicode_lowercase(nick)};
}

bool contains_nick(std::span<const std::string> names, std::span<const std::string> wanted) {
  if (wanted.empty()) {
    return false;
  }
  return std::ranges::any_of(names, [&](const std::string& name) { return nicks_equal(name, wanted.front()); });
}

// `known` must hold names already lower-cased: an entry "Bob" would match nothing, while "bob"
// removes "Bob" and "BOB".
void remove_known_names(std::vector<std::string>& names, const std::set<std::string>& known) {
  std::erase_if(names, [&](const std::string& name) {
    return known.contains(encoding::unicode_lowercase(name));
  });
}

bool has_ban_key(std::span<const LinkBanRow> bans, const LinkBanKey& key) {
  return std::ranges::any_of(bans, [&](const LinkBanRow& ban) {
    return ban.user_mask == key.user && ban.address_mask == key.address;
  });
}

bool is_first_known_match(std::span<const SyncNamedItem> references, std::set<std::string>& kept,
                          const SyncNamedItem& item) {
  const std::string folded = encoding::unicode_lowercase(item.name);
  for (const SyncNamedItem& reference : references) {
    if (reference.first_id != item.first_id || reference.second_id != item.second_id) {
      continue;
    }
    if (encoding::unicode_lowercase(reference.name) == folded) {
      // Inserting answers and records in one step: with a reference Bob (1, 2), item BOB (1, 2)
      // gives true and a following bob (1, 2) gives false.
      return kept.insert(folded).second;
    }
  }
  return false;
}

bool name_not_listed(std::span<const SyncNamedItem> entries, const SyncNamedItem& item) {
  if (entries.empty()) {
    return true;
  }
  const std::string folded = encoding::unicode_lowercase(item.name);
  for (const SyncNamedItem& entry : entries) {
    if (encoding::unicode_lowercase(entry.name) == folded) {
      return false;
    }
  }
  return true;
}

bool SyncRecord::same_content(const SyncRecord& other) const noexcept {
  return short_number == other.short_number && flags == other.flags && texts == other.texts &&
         id == other.id && number == other.number;
}

bool sync_record_needs_apply(const SyncRecordMap& known, const SyncRecordMap& received,
                             const SyncItem& item) {
  if (const auto* record = std::get_if<SyncRecord>(&item)) {
    const auto known_record = known.find(record->id);
    if (known_record != known.end() && known_record->second.same_content(*record)) {
      return false;
    }
    // Reached when the record is new or differs from the known one. If id 7 is known with content
    // A and received with B, an item with A has already given false, one with B gives true, and
    // one with C gives false because it matches neither.
    const auto received_record = received.find(record->id);
    return received_record != received.end() && received_record->second.same_content(*record);
  }
  const std::uint32_t id = std::get<SyncRemoval>(item).id;
  return known.contains(id) && !received.contains(id);
}

} // namespace kestrum

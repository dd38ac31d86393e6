#include "links/sync/link_sync_predicates.hpp"

#include <algorithm>

#include "core/user_level.hpp"
#include "encoding/ascii_case.hpp"

namespace kestrum {

bool is_link_name(std::string_view name) noexcept {
  return !name.empty() && name.size() <= 32 && name.find_first_of(std::string_view("\0\n\r", 3)) ==
                                                   std::string_view::npos;
}

bool link_names_equal(std::string_view left, std::string_view right) noexcept {
  return is_link_name(left) && is_link_name(right) && encoding::ascii_iequals(left, right);
}

bool nicks_equal(std::string_view left, std::string_view right) {
  return encoding::unicode_lowercase(left) == encoding::unicode_lowercase(right);
}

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
  return ChannelMemberKey{encoding::ascii_lowercase(channel), encoding::unicode_lowercase(nick)};
}

ChannelGrantsToTell channel_grants_to_tell(std::span<const std::string> operators,
                                           std::span<const std::string> voices, std::uint64_t modes,
                                           std::string_view nick, std::uint64_t level) {
  constexpr std::uint64_t kModerated = 4;
  if (is_moderator_or_above(saturated_user_level(level))) {
    return {};
  }
  const std::string folded = encoding::unicode_lowercase(nick);
  const auto listed = [&](std::span<const std::string> names) {
    return std::ranges::any_of(names, [&](const std::string& name) {
      return encoding::unicode_lowercase(name) == folded;
    });
  };
  return ChannelGrantsToTell{.operator_rights = listed(operators),
                             .voice = (modes & kModerated) != 0 && listed(voices)};
}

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

bool sync_record_needs_apply(const SyncRecords& known, const SyncRecords& received,
                             const SyncItem& item) {
  if (const SyncRecord* record = std::get_if<SyncRecord>(&item)) {
    if (const auto was = known.find(record->server_id); was != known.end() && was->second == *record) {
      return false;
    }
    const auto now = received.find(record->server_id);
    return now != received.end() && now->second == *record;
  }
  const std::int32_t id = std::get<SyncRemoval>(item).id;
  return known.contains(id) && !received.contains(id);
}

} // namespace kestrum

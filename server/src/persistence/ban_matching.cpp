/*
 * Finds the ban that applies to a client and recognises typed IPv6 patterns that cannot be used as
 * masks. The search walks the snapshot in order, drops records no longer in force, normalises both
 * masks of the rest and copies the first hit into a self-contained result. The IPv6 test works on
 * the typed text alone and shares no state with the search.
 */
#include "persistence/ban_matching.hpp"

#include <cstddef>

#include "core/network_address.hpp"
#include "core/text_trim.hpp"
#include "persistence/ban_masks.hpp"

namespace kestrum {
namespace {

// With an expiry of 100 the ban holds at 100 and has lapsed at 101; 0 holds at any time and -1 at
// none.
bool is_in_force(std::int64_t expires_at, std::int64_t now) {
  return expires_at == 0 || (expires_at > 0 && expires_at >= now);
}

// The view points into the record's own string, so it must not outlive the record.
std::optional<std::string_view> non_empty(const std::optional<std::string>& mask) {
  if (!mask || mask->empty()) {
    return std::nullopt;
  }
  return std::string_view(*mask);
}

BanMatch make_match(const BanSnapshotRecord& record, std::string user_mask,
                    std::string address_mask) {
  return BanMatch{
      .user_mask = std::move(user_mask),
      .address_mask = std::move(address_mask),
      .expires_at = record.expires_at,
      .admin = record.admin.empty() ? std::string("?") : record.admin,
      .id = record.id,
      .reason = record.reason.empty() ? std::string("n/a") : record.reason,
      .banned_at = record.banned_at,
      .last_attempt = record.last_attempt,
      .using_value = record.using_value,
      .tries = record.tries,
  };
}

// Removes whole runs of quotes, and each end on its own, so an unpaired quote goes too. Blanks
// inside the quotes stay.
std::string_view strip_double_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == '"') {
    text.remove_suffix(1);
  }
  return text;
}

bool is_ipv6_pattern_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '*' ||
         c == '-' || c == '.' || c == '/' || c == ':' || c == '?';
}

} // namespace

std::optional<BanMatch> find_matching_ban(std::span<const BanSnapshotRecord> snapshot,
                                          std::string_view user_name, std::string_view address,
                                          std::int64_t now) {
  for (const BanSnapshotRecord& record : snapshot) {
    if (!is_in_force(record.expires_at, now)) {
      continue;
    }
    std::string user_mask =
        normalize_ban_mask_part(non_empty(record.user_mask), BanMaskSide::UserName);
    std::string address_mask =
        normalize_ban_mask_part(non_empty(record.address_mask), BanMaskSide::Address);
    // Either side is enough for a match; the name is compared only when the address did not match.
    if (ban_address_matches(address, address_mask) || wildcard_matches(user_name, user_mask)) {
      return make_match(record, std::move(user_mask), std::move(address_mask));
    }
  }
  return std::nullopt;
}

bool is_ipv6_ban_address(std::string_view text) {
  const std::string_view unquoted = strip_double_quotes(trim_white_space(text));
  const std::size_t bang = unquoted.find('!');
  const std::string_view part =
      bang == std::string_view::npos ? unquoted : unquoted.substr(bang + 1);
  if (part.find(':') == std::string_view::npos) {
    return false;
  }
  // A part that normalises is a usable address or prefix, so it is not reported.
  if (normalize_address_mask(part)) {
    return false;
  }
  if (bang != std::string_view::npos) {
    return true;
  }
  // Without a "!" the text could be an ordinary name containing a colon: "foo:bar" fails at "o",
  // while "2001:db8:*" passes throughout.
  for (const char c : unquoted) {
    if (!is_ipv6_pattern_char(c)) {
      return false;
    }
  }
  return true;
}

} // namespace kestrum

/*
 * Decides whether a ban applies to a user name and address, and brings the ban found into the form
 * shown to others. find_matching_ban normalises the masks of each row it examines and leaves the
 * decision to ban_applies, which expects normalised masks. Rows from a list and single stored
 * records both end in applied_form, so the two sources give the same placeholders. The last two
 * functions work on typed text, before it becomes a ban.
 */
#include "persistence/access/ban_matching.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "core/network_address.hpp"
#include "core/text_trim.hpp"
#include "persistence/access/ban_masks.hpp"

namespace kestrum {
namespace {

// Makes an empty mask look like an absent one. The view points into `mask`, which must outlive it.
std::optional<std::string_view> non_empty(const std::optional<std::string>& mask) {
  if (!mask || mask->empty()) {
    return std::nullopt;
  }
  return std::string_view(*mask);
}

// What every applied ban shows: both masks given ("*" where a mask is empty), "?" for
// an empty admin and "n/a" for an empty reason.
LinkBanRow applied_form(LinkBanRow row, std::string user_mask, std::string address_mask) {
  row.user_mask = user_mask.empty() ? std::string("*") : std::move(user_mask);
  row.address_mask = address_mask.empty() ? std::string("*") : std::move(address_mask);
  if (row.admin.empty()) {
    row.admin = "?";
  }
  if (row.reason.empty()) {
    row.reason = "n/a";
  }
  return row;
}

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

std::optional<LinkBanRow> find_matching_ban(std::span<const LinkBanRow> bans,
                                            std::string_view user_name, std::string_view address,
                                            std::int64_t now) {
  for (const LinkBanRow& row : bans) {
    if (ban_expired(row.expires_at, now)) {
      continue; // not worth normalising its masks
    }
    std::string user_mask =
        normalize_ban_mask_part(non_empty(row.user_mask), BanMaskSide::UserName);
    std::string address_mask =
        normalize_ban_mask_part(non_empty(row.address_mask), BanMaskSide::Address);
    // The masks are moved out only after this call has matched, and the row itself is copied only
    // then, so rows passed over cost no copy.
    if (ban_applies(user_name, address, user_mask, address_mask, row.expires_at, now)) {
      return applied_form(row, std::move(user_mask), std::move(address_mask));
    }
  }
  return std::nullopt;
}

bool ban_applies(std::string_view user_name, std::string_view address, std::string_view user_mask,
                 std::string_view address_mask, std::int64_t expires_at, std::int64_t now) {
  if (ban_expired(expires_at, now)) {
    return false;
  }
  if (!ban_address_matches(address, address_mask) && !wildcard_matches(user_name, user_mask)) {
    return false;
  }
  // ban_expired tests only expiries above 0, so a negative one gets this far. Testing it after the
  // masks limits the diagnostic line to bans that would otherwise have matched.
  if (expires_at < 0) {
    DiagnosticLine("KESTRUM_BAN_SKIPPED negative-expiry")
        .field("user_mask", user_mask)
        .field("address_mask", address_mask)
        .field("expires_at", expires_at)
        .emit();
    return false;
  }
  return expires_at == 0 || expires_at >= now;
}

LinkBanRow applied_ban_row(BanRecord ban) {
  LinkBanRow row{.admin = std::move(ban.admin),
                 .using_value = std::move(ban.using_value),
                 .reason = std::move(ban.reason),
                 .banned_at = ban.banned_at,
                 .expires_at = ban.expires_at,
                 .last_attempt = ban.last_attempt,
                 .tries = ban.tries};
  // The masks are left out of the initialiser above because applied_form sets them, with "*" for
  // an empty one.
  return applied_form(std::move(row), std::move(ban.user_mask), std::move(ban.address_mask));
}

bool is_ipv6_ban_address(std::string_view text) {
  const std::string_view unquoted = strip_double_quotes(trim_white_space(text));
  const std::size_t bang = unquoted.find('!');
  const std::string_view part =
      bang == std::string_view::npos ? unquoted : unquoted.substr(bang + 1);
  // A colon is what sets an IPv6 pattern apart from IPv4 text and ordinary names.
  if (part.find(':') == std::string_view::npos) {
    return false;
  }
  if (normalize_address_mask(part)) {
    return false;
  }
  if (bang != std::string_view::npos) {
    return true;
  }
  // Without a "!" the text may be a user name that contains a colon: "guild:bob" fails at "g",
  // while "2001:db8:*" passes throughout.
  for (const char c : unquoted) {
    if (!is_ipv6_pattern_char(c)) {
      return false;
    }
  }
  return true;
}

std::string widen_ipv6_ban_target(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (const auto address = parse_ipv6_address(trimmed)) {
    // Going through normalize_address_mask clears the lower 64 bits, so any address of one /64
    // gives the same target text.
    if (auto network = normalize_address_mask(ip_address_text(*address) + "/64")) {
      return std::move(*network);
    }
    return ip_address_text(*address);
  }
  return std::string(trimmed);
}

} // namespace kestrum

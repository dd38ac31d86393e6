/*
 * Turns ban targets into normalised user and address masks, and decides whether a name or an
 * address falls under one. A target is lower-cased, split at "!" or sorted by its shape, and each
 * part then passes through normalize_ban_mask_part, which gives IPv6 text its canonical form. The
 * matching half reads the kind of mask from the text itself, trying the address forms before it
 * falls back to a glob. Nothing is kept between calls, so a mask has to carry its whole meaning in
 * its text.
 */
#include "persistence/access/ban_masks.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/network_address.hpp"
#include "core/text_trim.hpp"
#include "core/wildcard_pattern.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/names/login_names.hpp"

namespace kestrum {
namespace {

bool all_ascii_digits(std::string_view text) {
  // Without this, "2001:db8::/" would pass as a prefix of length 0 and cover every IPv6 address.
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Bit 0 is the highest bit of octets[0]. With prefix 20 the loop starts at bit 20, so octet 2
// keeps its upper four bits and octets 3 to 15 become 0. A prefix of 128 changes nothing.
void clear_host_bits(IpAddress& address, unsigned prefix) {
  for (unsigned bit = prefix; bit < 128; ++bit) {
    address.octets[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
}

// An IPv4 range "start-end" containing `address`, or none when the mask is not one.
std::optional<bool> ipv4_range_contains(std::string_view address, std::string_view mask) {
  const std::size_t dash = mask.find('-');
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  const auto client = parse_ipv4_address(address);
  const auto start = parse_ipv4_address(mask.substr(0, dash));
  const auto end = parse_ipv4_address(mask.substr(dash + 1));
  // None means "not a range", so the caller goes on to the other mask forms; false means a range
  // that does not hold the address. A range whose start is above its end holds no address.
  if (!client || !start || !end) {
    return std::nullopt;
  }
  const std::uint32_t value = client->v4_number();
  return start->v4_number() <= value && value <= end->v4_number();
}

} // namespace

std::optional<std::string> normalize_address_mask(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (auto address = parse_ipv6_address(trimmed)) {
    return ip_address_text(*address);
  }
  const std::size_t slash = trimmed.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  auto network = parse_ipv6_address(trimmed.substr(0, slash));
  const std::string_view length_text = trimmed.substr(slash + 1);
  if (!network || !all_ascii_digits(length_text)) {
    return std::nullopt;
  }
  unsigned prefix = 0;
  for (const char c : length_text) {
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit so that a long run of digits cannot overflow: "1280" is refused
    // when 128 becomes 1280. Leading zeros are accepted and vanish from the result, "/064" giving
    // "/64".
    if (prefix > 128) {
      return std::nullopt;
    }
  }
  // Two spellings of one network must end as the same text, because bans are compared by their
  // mask text.
  clear_host_bits(*network, prefix);
  return fmt::format("{}/{}", ip_address_text(*network), prefix);
}

std::string normalize_ban_mask_part(std::optional<std::string_view> text, BanMaskSide side) {
  std::string lowered = encoding::unicode_lowercase(trim_white_space(text.value_or("*")));
  if (lowered.empty() || lowered == "*") {
    return "*";
  }
  if (side == BanMaskSide::UserName) {
    return lowered;
  }
  // As globs these would match every IPv4 address, since wildcard_matches refuses just the exact
  // text "*". Turned into "*", they name nothing.
  if (lowered == "*.*" || lowered == "*.*.*" || lowered == "*.*.*.*") {
    return "*";
  }
  if (auto canonical = normalize_address_mask(lowered)) {
    return std::move(*canonical);
  }
  return lowered;
}

bool wildcard_matches(std::string_view text, std::string_view pattern) {
  // ban_applies accepts a match on either side, so if "*" matched here, a ban on "alice" alone
  // would hit every client through its address side.
  if (text == "*" || pattern == "*") {
    return false;
  }
  return matches_wildcard_pattern(text, pattern);
}

bool ban_address_matches(std::string_view address, std::string_view mask) {
  // An IPv6 mask is decided here for good: a client that does not parse or lies outside it gets
  // false and is not tried against the glob.
  if (normalize_address_mask(mask)) {
    const auto client = parse_ip_address(address);
    return client && parse_address_mask(*client, mask) == AddressMaskMatch::Match;
  }
  if (auto in_range = ipv4_range_contains(address, mask)) {
    return *in_range;
  }
  // An IPv4 prefix: a glob could never match it (no address text holds a "/"), so
  // without this a ban on a network would be accepted and never take effect.
  const std::size_t slash = mask.find('/');
  if (slash != std::string_view::npos && parse_ipv4_address(mask.substr(0, slash))) {
    const auto client = parse_ipv4_address(address);
    return client && parse_address_mask(*client, mask) == AddressMaskMatch::Match;
  }
  return wildcard_matches(address, mask);
}

bool looks_like_address_mask(std::string_view text) {
  // Without a "." no IPv4 form is possible, so "123", "10-20" and "*" are taken as user names.
  if (text.find('.') == std::string_view::npos) {
    return normalize_address_mask(text).has_value();
  }
  const std::size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    // Any IPv4 candidate tells whether the prefix length is usable for IPv4.
    return parse_ipv4_address(text.substr(0, slash)) &&
           parse_address_mask(IpAddress{}, text) != AddressMaskMatch::Unusable;
  }
  for (const char c : text) {
    const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '*' || c == '?';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

BanMaskPair parse_ban_mask(std::string_view target) {
  const std::string lowered = encoding::unicode_lowercase(trim_white_space(target));
  const std::string_view text = lowered;
  // Only the first "!" splits: "a!b!c" gives the user mask "a" and the address mask "b!c".
  if (const std::size_t bang = text.find('!'); bang != std::string_view::npos) {
    return BanMaskPair{
        .user_mask = normalize_ban_mask_part(text.substr(0, bang), BanMaskSide::UserName),
        .address_mask = normalize_ban_mask_part(text.substr(bang + 1), BanMaskSide::Address),
    };
  }
  if (looks_like_address_mask(text)) {
    return BanMaskPair{.user_mask = "*",
                       .address_mask = normalize_ban_mask_part(text, BanMaskSide::Address)};
  }
  return BanMaskPair{.user_mask = normalize_ban_mask_part(text, BanMaskSide::UserName),
                     .address_mask = "*"};
}

std::string ban_mask_text(std::string_view target) {
  BanMaskPair masks = parse_ban_mask(target);
  masks.user_mask += '!';
  masks.user_mask += masks.address_mask;
  // A member of a local variable is not moved implicitly on return, so without std::move the
  // string would be copied.
  return std::move(masks.user_mask);
}

bool ban_masks_can_match(const BanMaskPair& masks) {
  const auto side_can_match = [](std::string_view side) {
    return side == "*" ||
           (side.size() <= kMaxUserNameBytes && std::ranges::none_of(side, [](char c) {
              // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would
              // count as control bytes without this cast.
              const auto byte = static_cast<unsigned char>(c);
              return byte <= 0x20 || byte == 0x7F;
            }));
  };
  return side_can_match(masks.user_mask) && side_can_match(masks.address_mask);
}

bool ban_mask_has_address(std::string_view target) {
  std::string_view text = trim_white_space(target);
  while (!text.empty() && text.front() == '"') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == '"') {
    text.remove_suffix(1);
  }
  if (const std::size_t bang = text.find('!'); bang != std::string_view::npos) {
    text.remove_prefix(bang + 1);
  }
  text = trim_white_space(text);
  if (normalize_address_mask(text).has_value()) {
    return true;
  }
  // An IPv4 block or range: forms an older peer's ban masks (globs) cannot hold either.
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    return parse_ipv4_address(text.substr(0, slash)) &&
           parse_address_mask(IpAddress{}, text) != AddressMaskMatch::Unusable;
  }
  const std::size_t dash = text.find('-');
  // Both halves must parse, so a user name with a dash, such as "mary-ann", is not taken for a
  // range.
  return dash != std::string_view::npos && parse_ipv4_address(text.substr(0, dash)) &&
         parse_ipv4_address(text.substr(dash + 1));
}

std::string make_ban_key(std::optional<std::string_view> user_name,
                         std::optional<std::string_view> address) {
  std::string key = normalize_ban_mask_part(user_name, BanMaskSide::UserName);
  key += '!';
  key += normalize_ban_mask_part(address, BanMaskSide::Address);
  return key;
}

} // namespace kestrum

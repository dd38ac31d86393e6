#include "core/canonical_ip_text.hpp"

#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "core/enum_words.hpp"
#include "core/network_address.hpp"
#include "core/text_trim.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/hex_digits.hpp"
#include "encoding/unsigned_decimal.hpp"

namespace kestrum {
namespace {

constexpr std::size_t kMaxHostNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

// A prefix length: an optional "+", then one or more digits of value 0 to 255.
std::optional<unsigned> prefix_length(std::string_view text) noexcept {
  const auto value = encoding::parse_unsigned_decimal(text, 255);
  if (!value) {
    return std::nullopt;
  }
  return static_cast<unsigned>(*value);
}

// The number of leading one bits of a contiguous IPv4 netmask, or none.
std::optional<unsigned> netmask_length(const IpAddress& mask) noexcept {
  const std::uint32_t bits = mask.v4_number();
  const std::uint32_t inverted = ~bits;
  if ((inverted & (inverted + 1)) != 0) { // the zero bits must form one run at the bottom
    return std::nullopt;
  }
  unsigned ones = 0;
  for (std::uint32_t probe = 0x80000000u; probe != 0 && (bits & probe) != 0; probe >>= 1) {
    ++ones;
  }
  return ones;
}

std::expected<CanonicalIpText, AccessRuleValueError> address_block(std::string_view text,
                                                                   std::size_t slash) {
  const auto address = parse_ip_address(trim_white_space(text.substr(0, slash)));
  if (!address) {
    return std::unexpected(AccessRuleValueError::Invalid);
  }
  const std::string_view right = trim_white_space(text.substr(slash + 1));
  if (const auto length = prefix_length(right)) {
    if (*length > (address->is_v4() ? 32u : 128u)) {
      return std::unexpected(AccessRuleValueError::Invalid);
    }
    return CanonicalIpText{fmt::format("{}/{}", ip_address_text(*address), *length),
                           AccessRuleKind::Cidr};
  }
  const auto mask = parse_ipv4_address(right);
  if (!mask || !address->is_v4()) {
    return std::unexpected(AccessRuleValueError::Invalid);
  }
  const auto length = netmask_length(*mask);
  if (!length) {
    return std::unexpected(AccessRuleValueError::Invalid);
  }
  return CanonicalIpText{fmt::format("{}/{}", ip_address_text(*address), *length),
                         AccessRuleKind::Netmask};
}

bool is_host_name(std::string_view text) noexcept {
  if (text.size() > kMaxHostNameBytes) {
    return false;
  }
  bool has_letter = false;
  std::size_t label_start = 0;
  for (std::size_t pos = 0; pos <= text.size(); ++pos) {
    if (pos == text.size() || text[pos] == '.') {
      const std::string_view label = text.substr(label_start, pos - label_start);
      if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' ||
          label.back() == '-') {
        return false;
      }
      label_start = pos + 1;
      continue;
    }
    const char c = text[pos];
    if (encoding::is_ascii_letter(c)) {
      has_letter = true;
    } else if (!encoding::is_decimal_digit(c) && c != '-') {
      return false;
    }
  }
  return has_letter;
}

} // namespace

std::string_view access_rule_kind_word(AccessRuleKind kind) noexcept {
  return enum_word(kAccessRuleKindWords, kind);
}

std::optional<AccessRuleKind> parse_access_kind(std::string_view word) noexcept {
  return enum_of_word<AccessRuleKind>(kAccessRuleKindWords, word);
}

std::string_view error_text(AccessRuleValueError error) noexcept {
  return error == AccessRuleValueError::Empty
             ? "access rule value is required"
             : "access rule value is not a valid host, IP, CIDR, or netmask";
}

std::string_view error_debug(AccessRuleValueError error) noexcept {
  return error == AccessRuleValueError::Empty ? "Empty" : "Invalid";
}

std::expected<CanonicalIpText, AccessRuleValueError> canonical_ip_text(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) {
    return std::unexpected(AccessRuleValueError::Empty);
  }
  if (const auto address = parse_ip_address(trimmed)) {
    return CanonicalIpText{ip_address_text(*address),
                           address->is_v4() ? AccessRuleKind::Ipv4 : AccessRuleKind::Ipv6};
  }
  if (const std::size_t slash = trimmed.find('/'); slash != std::string_view::npos) {
    return address_block(trimmed, slash);
  }
  if (!is_host_name(trimmed)) {
    return std::unexpected(AccessRuleValueError::Invalid);
  }
  std::string lowered = encoding::ascii_lowercase(trimmed);
  return CanonicalIpText{std::move(lowered), AccessRuleKind::HostName};
}

} // namespace kestrum

#pragma once

// The canonical form of an address text of an access-control rule: a host name, an IPv4
// or IPv6 address, an address block ("address/prefix") or an IPv4 address with a
// netmask. Rules keep the text as entered; whoever matches them derives the canonical
// form again with `canonical_ip_text` and skips a value it refuses. Pure and
// thread-safe.
//
// Accepted forms, after trimming Unicode white space:
//   address       IPv4 or IPv6 in the forms of network_address.hpp
//   cidr          address "/" prefix: ASCII digits (leading zeros allowed) after an
//                 optional "+", value at most 32 (IPv4) or 128 (IPv6); both parts may
//                 carry white space around them
//   netmask       IPv4 address "/" IPv4 netmask whose one bits are contiguous from the
//                 top (0.0.0.0 and 255.255.255.255 included)
//   host name     at most 253 bytes, at least one ASCII letter, labels between "."
//                 of 1 to 63 ASCII letters, digits and "-", not starting or ending
//                 with "-"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// The kinds, stored (and answered by the administration) by the words of
// kAccessRuleKindWords in the `kind` column of `access_control_rules`.
enum class AccessRuleKind : std::uint8_t { HostName, Ipv4, Ipv6, Cidr, Netmask };

inline constexpr std::array<std::string_view, 5> kAccessRuleKindWords{"hostname", "ipv4", "ipv6",
                                                                      "cidr", "netmask"};

[[nodiscard]] std::string_view access_rule_kind_word(AccessRuleKind kind) noexcept;
// The kind of an exact (case-sensitive) stored word, or none.
[[nodiscard]] std::optional<AccessRuleKind> parse_access_kind(std::string_view word) noexcept;

// Why a value is refused: nothing but white space, or no accepted form.
enum class AccessRuleValueError : std::uint8_t { Empty, Invalid };

// "access rule value is required" / "access rule value is not a valid host, IP, CIDR,
// or netmask".
[[nodiscard]] std::string_view error_text(AccessRuleValueError error) noexcept;
// "Empty" / "Invalid".
[[nodiscard]] std::string_view error_debug(AccessRuleValueError error) noexcept;

struct CanonicalIpText {
  // address: its standard text (network_address.hpp); cidr: that text, "/" and the
  // prefix in decimal, host bits kept ("10.1.2.3/8"); netmask: the IPv4 text, "/" and
  // the number of one bits ("192.168.0.0/24"); host name: the name in lower case.
  std::string text;
  AccessRuleKind kind = AccessRuleKind::HostName;

  friend bool operator==(const CanonicalIpText&, const CanonicalIpText&) = default;
};

[[nodiscard]] std::expected<CanonicalIpText, AccessRuleValueError>
canonical_ip_text(std::string_view text);

} // namespace kestrum

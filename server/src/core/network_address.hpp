#pragma once

// IP address values and the address tests that bans, exceptions and access rules share.
//
// Everything here is pure and thread-safe: addresses are parsed from text and compared,
// the network is never touched.
//
// Text forms accepted by the parsers (no surrounding white space, no zone index):
//   IPv4  four decimal octets 0..255 joined by ".", without leading zeros ("10.0.0.1")
//   IPv6  the RFC 4291 text forms, "::" compression and a trailing dotted IPv4 part
//         included ("2001:db8::1", "::ffff:10.0.0.1"); hexadecimal digits in either case

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// One IPv4 or IPv6 address. An IPv4-mapped IPv6 address stays IPv6.
struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // Network byte order; an IPv4 address uses the first four and leaves the rest 0.
  std::array<std::uint8_t, 16> octets{};

  [[nodiscard]] bool is_v4() const noexcept { return family == Family::V4; }
  [[nodiscard]] bool is_v6() const noexcept { return family == Family::V6; }
  // The IPv4 address as a number whose most significant byte is the first octet, so
  // numeric order is address order. Meaningful for IPv4 only.
  [[nodiscard]] std::uint32_t v4_number() const noexcept;
  // The IPv4 address whose v4_number() is `number`.
  [[nodiscard]] static IpAddress from_v4_number(std::uint32_t number) noexcept;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The address `text` spells (either family), or none.
[[nodiscard]] std::optional<IpAddress> parse_ip_address(std::string_view text);
[[nodiscard]] std::optional<IpAddress> parse_ipv4_address(std::string_view text);
[[nodiscard]] std::optional<IpAddress> parse_ipv6_address(std::string_view text);

// The standard text form: the dotted quad for IPv4; for IPv6 the RFC 5952 form
// (lower case, no leading zeros, the longest run of two or more zero groups, the first
// of equals, written "::"), with IPv4-mapped addresses written "::ffff:a.b.c.d".
[[nodiscard]] std::string ip_address_text(const IpAddress& address);

// Whether `address` is an IPv4-mapped IPv6 address, ::ffff:a.b.c.d, whose last four
// octets hold the IPv4 address.
[[nodiscard]] bool is_ipv4_mapped(const IpAddress& address) noexcept;

// Whether `address` belongs to the local network: for IPv4 10.0.0.0/8, 127.0.0.0/8,
// 169.254.0.0/16, 172.16.0.0/12 and 192.168.0.0/16 (not 0.0.0.0, not 100.64.0.0/10); for
// IPv6 ::1, fc00::/7 and fe80::/10 (not ::), and an IPv4-mapped address
// (::ffff:a.b.c.d) by the IPv4 rule for its embedded address.
[[nodiscard]] bool is_local_network_address(const IpAddress& address) noexcept;

enum class AddressMaskMatch : std::uint8_t { NoMatch, Match, Unusable };

// Whether `candidate` matches the address pattern `pattern`: an address literal (equal
// addresses match) or an address, "/" and a prefix length (an optional "+", then decimal
// digits of value 0 to 255; above 32 for IPv4 or 128 for IPv6 is unusable). White space
// around the pattern is ignored. A pattern of the other family is NoMatch, never
// Unusable; a pattern that is neither form is Unusable.
[[nodiscard]] AddressMaskMatch parse_address_mask(const IpAddress& candidate,
                                                  std::string_view pattern);

} // namespace kestrum

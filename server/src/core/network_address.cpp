/*
 * Converts IP addresses between text and octets and tests them against ranges and patterns. All
 * parsing goes through parse_family, which leaves the grammar to inet_pton, while the text form is
 * built here. Both families share one octet array filled from the front, so a single prefix
 * comparison serves both. An IPv4-mapped address stays IPv6, but its octets 12 to 15 are read as
 * IPv4 when it is printed or tested as local.
 */
#include "core/network_address.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/text_trim.hpp"
#include "encoding/unsigned_decimal.hpp"

namespace kestrum {
namespace {

// The longest IPv6 text (eight groups with a trailing dotted quad) is 45 characters;
// anything longer cannot be an address, and the copy must end in a NUL for inet_pton.
constexpr std::size_t kMaxAddressText = 63;

std::optional<IpAddress> parse_family(std::string_view text, IpAddress::Family family) {
  // inet_pton stops at the first NUL, so text with an embedded one would be judged by its
  // beginning alone. The size limit keeps the copy inside the buffer and leaves at least one zero
  // behind it.
  if (text.empty() || text.size() > kMaxAddressText || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::array<char, kMaxAddressText + 1> buffer{};
  std::memcpy(buffer.data(), text.data(), text.size());
  IpAddress address;
  address.family = family;
  const int af = family == IpAddress::Family::V4 ? AF_INET : AF_INET6;
  // Writes 4 octets for IPv4 and 16 for IPv6. The octets an IPv4 address leaves untouched stay 0,
  // which the defaulted equality relies on because it compares all 16.
  if (::inet_pton(af, buffer.data(), address.octets.data()) != 1) {
    return std::nullopt;
  }
  return address;
}

std::string dotted_quad(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // Written out by hand: a login writes its address into several lines and events, and
  // parsing a format string cost each text far more than its digits. At most 15
  // characters, so the text stays inside the string's own buffer.
  std::array<char, 15> text{};
  std::size_t size = 0;
  for (const unsigned octet : {unsigned{a}, unsigned{b}, unsigned{c}, unsigned{d}}) {
    if (size != 0) {
      text[size++] = '.';
    }
    if (octet >= 100) {
      text[size++] = static_cast<char>('0' + octet / 100);
    }
    // Tests the whole octet, not its tens digit, so an inner zero is kept: 205 gives "2", "0",
    // "5", while 7 gives only "7".
    if (octet >= 10) {
      text[size++] = static_cast<char>('0' + octet / 10 % 10);
    }
    text[size++] = static_cast<char>('0' + octet % 10);
  }
  return std::string(text.data(), size);
}

// `bits` must not exceed the family's width. With 20 bits, two octets are compared whole and the
// third under the mask 0xF0; with 0 bits any two addresses are equal.
bool first_bits_equal(const IpAddress& a, const IpAddress& b, unsigned bits) {
  const unsigned whole = bits / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (a.octets[i] != b.octets[i]) {
      return false;
    }
  }
  const unsigned rest = bits % 8;
  // Needed for more than speed: at 128 bits `whole` is 16, and the masked comparison would read
  // past the array.
  if (rest == 0) {
    return true;
  }
  const auto mask = static_cast<std::uint8_t>(0xFFu << (8 - rest));
  return (a.octets[whole] & mask) == (b.octets[whole] & mask);
}

bool is_local_v4(std::uint8_t a, std::uint8_t b) noexcept {
  // The mask keeps the upper four bits, so 172.16 to 172.31 pass and 172.32 does not. Two octets
  // are enough because no range here has a prefix longer than 16 bits.
  return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && (b & 0xF0) == 16) ||
         (a == 192 && b == 168);
}

} // namespace

std::uint32_t IpAddress::v4_number() const noexcept {
  return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) |
         (std::uint32_t{octets[2]} << 8) | std::uint32_t{octets[3]};
}

IpAddress IpAddress::from_v4_number(std::uint32_t number) noexcept {
  IpAddress address;
  address.family = Family::V4;
  address.octets[0] = static_cast<std::uint8_t>(number >> 24U);
  address.octets[1] = static_cast<std::uint8_t>(number >> 16U);
  address.octets[2] = static_cast<std::uint8_t>(number >> 8U);
  address.octets[3] = static_cast<std::uint8_t>(number);
  return address;
}

std::optional<IpAddress> parse_ipv4_address(std::string_view text) {
  return parse_family(text, IpAddress::Family::V4);
}

std::optional<IpAddress> parse_ipv6_address(std::string_view text) {
  return parse_family(text, IpAddress::Family::V6);
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // The order does not affect the result: IPv6 text needs a colon and IPv4 text cannot hold one.
  if (auto v4 = parse_ipv4_address(text)) {
    return v4;
  }
  return parse_ipv6_address(text);
}

std::string ip_address_text(const IpAddress& address) {
  const auto& o = address.octets;
  if (address.is_v4()) {
    return dotted_quad(o[0], o[1], o[2], o[3]);
  }
  // Must precede the group form, which would write the embedded address in hexadecimal.
  if (is_ipv4_mapped(address)) {
    return "::ffff:" + dotted_quad(o[12], o[13], o[14], o[15]);
  }
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = (unsigned{o[2 * i]} << 8) | unsigned{o[2 * i + 1]};
  }
  // The longest run of zero groups, the first of equal runs; a single zero group is
  // written out (RFC 5952 section 4.2.2).
  std::size_t best_start = 8;
  // Starting at 1 makes the strict comparison below demand two groups or more. Without such a run
  // best_start stays 8, an index the writing loop never reaches.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && groups[end] == 0) {
      ++end;
    }
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  std::string text;
  for (std::size_t i = 0; i < 8;) {
    // The "::" brings the colons for both its sides, so the next group adds none. For groups 2001,
    // db8, five zeros and 1, the run starts at 2 with length 5, writing resumes at group 7, and
    // the text is "2001:db8::1".
    if (i == best_start) {
      text += "::";
      i += best_length;
      continue;
    }
    if (!text.empty() && text.back() != ':') {
      text += ':';
    }
    text += fmt::format("{:x}", groups[i]);
    ++i;
  }
  return text;
}

bool is_ipv4_mapped(const IpAddress& address) noexcept {
  constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return address.is_v6() &&
         std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.octets.begin());
}

bool is_local_network_address(const IpAddress& address) noexcept {
  const auto& o = address.octets;
  if (address.is_v4()) {
    return is_local_v4(o[0], o[1]);
  }
  if (is_ipv4_mapped(address)) {
    return is_local_v4(o[12], o[13]);
  }
  constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // 0xFE ignores the last bit of the first octet, so fc and fd both pass; 0xC0 keeps two bits of
  // the second, giving the ten-bit prefix that spans fe80 to febf.
  return o == kLoopback || (o[0] & 0xFE) == 0xFC || (o[0] == 0xFE && (o[1] & 0xC0) == 0x80);
}

AddressMaskMatch parse_address_mask(const IpAddress& candidate, std::string_view pattern) {
  const std::string_view trimmed = trim_white_space(pattern);
  if (auto literal = parse_ip_address(trimmed)) {
    if (literal->family != candidate.family) {
      return AddressMaskMatch::NoMatch;
    }
    return *literal == candidate ? AddressMaskMatch::Match : AddressMaskMatch::NoMatch;
  }
  const std::size_t slash = trimmed.find('/');
  if (slash == std::string_view::npos) {
    return AddressMaskMatch::Unusable;
  }
  // Only the ends of the pattern were trimmed, so a space before the "/" makes it unusable.
  const auto network = parse_ip_address(trimmed.substr(0, slash));
  if (!network) {
    return AddressMaskMatch::Unusable;
  }
  // The length is an 8-bit number.
  const auto parsed_length = encoding::parse_unsigned_decimal(trimmed.substr(slash + 1), 255);
  if (!parsed_length) {
    return AddressMaskMatch::Unusable;
  }
  const auto length = static_cast<unsigned>(*parsed_length);
  if (network->family != candidate.family) {
    return AddressMaskMatch::NoMatch;
  }
  const unsigned width = candidate.is_v4() ? 32 : 128;
  if (length > width) {
    return AddressMaskMatch::Unusable;
  }
  return first_bits_equal(*network, candidate, length) ? AddressMaskMatch::Match
                                                       : AddressMaskMatch::NoMatch;
}

} // namespace kestrum

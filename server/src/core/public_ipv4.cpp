/*
 * Tests an address as a 32-bit number against a table of networks, after ruling out other address
 * families and the top of the range; text is trimmed and parsed first, then put to the same test.
 */
#include "core/public_ipv4.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/text_trim.hpp"

namespace kestrum {

bool is_public_ipv4(const IpAddress& address) noexcept {
  struct Network {
    std::uint32_t base;
    int prefix;
  };
  static constexpr Network kNotPublic[] = {
      {0x0A000000, 8},  {0x7F000000, 8},  {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0A80000, 16},
      {0xC0000200, 24}, {0xC6336400, 24}, {0xCB007100, 24}, {0x64400000, 10},
  };
  if (!address.is_v4()) {
    return false;
  }
  const std::uint32_t value = address.v4_number();
  if (value == 0 || value == 0xFFFFFFFF || value >= 0xE0000000) {
    return false;
  }
  return std::none_of(std::begin(kNotPublic), std::end(kNotPublic), [value](const Network& n) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - n.prefix);
    return (value & mask) == n.base;
  });
}

std::optional<IpAddress> parse_public_ipv4(std::string_view text) {
  const std::optional<IpAddress> address = parse_ipv4_address(trim_white_space(text));
  if (!address || !is_public_ipv4(*address)) {
    return std::nullopt;
  }
  return address;
}

} // namespace kestrum

#pragma once

// LinkDialect: the payload dialect of one server link, settled at link login.
//
// Odd values write numbers in 32-bit ranges (wide), even values in 16-bit ranges
// (narrow); only Kestrum links carry the "kestrum-ext1" extension fields, and a server
// publication (8011) has a ninth field only on Kestrum links. User records and state
// updates end in a dialect tail on Kestrum and Vantrel links. The values are wire
// facts: peers and stored settings name dialects by them.

#include <cstdint>
#include <string_view>

namespace kestrum::protocol {

enum class LinkDialect : std::uint8_t {
  RozuzUdo24 = 0,
  Kestrum = 1,
  RozuzUdo23 = 2,
  Vantrel = 3,
};

// Whether numbers go to this dialect in 32-bit ranges (odd values).
[[nodiscard]] constexpr bool link_dialect_is_wide(LinkDialect dialect) noexcept {
  return (static_cast<std::uint8_t>(dialect) & 1U) != 0;
}

// The display name of a dialect, as log lines show it: "RozuzUdo24", "Kestrum",
// "RozuzUdo23", "Vantrel"; "Unknown" for a value outside the four.
[[nodiscard]] std::string_view link_dialect_name(LinkDialect dialect) noexcept;

} // namespace kestrum::protocol

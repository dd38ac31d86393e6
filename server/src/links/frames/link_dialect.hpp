#pragma once

// LinkDialect: the payload dialect of one server link, settled at link login.
//
// Odd values write numbers in 32-bit ranges, even values in 16-bit ranges; only
// Kestrum links carry the "kestrum-ext1" extension fields, and a server publication
// (8011) has a ninth field only on Kestrum links. The values are wire facts: peers and
// stored settings name dialects by them.

#include <cstdint>

namespace kestrum {

enum class LinkDialect : std::uint8_t {
  RozuzUdo24 = 0,
  Kestrum = 1,
  RozuzUdo23 = 2,
  Vantrel = 3,
};

} // namespace kestrum

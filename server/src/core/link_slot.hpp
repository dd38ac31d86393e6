#pragma once

// LinkSlot: where a user behind a server link lives, as routing reads it. Plain value.

#include <cstdint>

namespace kestrum {

// The link a user's record arrived through (its id) and the user's home server on that
// link (its slot): together they route a line to the user, and a reply back.
struct LinkSlot {
  std::int64_t link_id = 0;
  std::int32_t link_slot = 0;

  friend bool operator==(const LinkSlot&, const LinkSlot&) = default;
};

} // namespace kestrum

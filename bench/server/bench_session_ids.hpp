#pragma once

// Distinct session ids for the benches that fill a registry with many sessions.

#include <cstddef>
#include <cstdint>

#include "registry/session_handle.hpp"

namespace kestrum::bench {

// The id of the n-th bench session: n in the first bytes, a hash of it in the last.
inline SessionId session_id_of(std::uint32_t n) {
  SessionId id;
  for (int i = 0; i < 4; ++i) {
    id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    id.bytes[static_cast<std::size_t>(15 - i)] =
        static_cast<std::uint8_t>((n * 2654435761u) >> (8 * i));
  }
  return id;
}

} // namespace kestrum::bench

#pragma once

// The root of a whole file's bytes in one call, for the tests and benchmarks that need the
// root a client would declare for a fixture (the server itself only ever hashes as the
// bytes arrive, through protocol::XkpTreeHasher).

#include <optional>
#include <string_view>

#include "protocol/extension/xkp_hash.hpp"

namespace kestrum::test_xkp {

// None for empty input.
inline std::optional<protocol::XkpHash> xkp_root_of(std::string_view bytes) {
  protocol::XkpTreeHasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

} // namespace kestrum::test_xkp

#pragma once

// One link to a neighbouring server: the neighbour's server id and the generation of the
// link's session, so a neighbour that relinked is another link. Targeted link sends
// name their links so, and the relayed searches their source and downstream links.
// Plain data.

#include <cstdint>

namespace kestrum {

struct LinkRef {
  std::int32_t server_id = 0;
  std::uint64_t generation = 0;

  friend bool operator==(const LinkRef&, const LinkRef&) = default;
  friend auto operator<=>(const LinkRef&, const LinkRef&) = default;
};

} // namespace kestrum

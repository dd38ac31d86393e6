#pragma once

// Fragment placement: which candidate device holds each fragment of an object. Each
// fragment goes to an eligible candidate (free bytes >= the fragment's size) of the
// owner that holds the fewest fragments of the object so far; among the candidates of
// equally loaded owners one is drawn with its online rate (clamped to 0..1) as weight, or
// uniformly when all those rates are 0. A candidate's free bytes shrink by each fragment
// it takes, so one without room leaves the draw.
//
// A pure function of its inputs and the values `next_random` yields (uniform in 0..1,
// clamped; called exactly once per placed fragment); the caller's counts are not changed.
// No I/O, no locks.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace kestrum {

struct PlacementCandidate {
  std::int64_t owner_id = 0;
  double online_rate = 0;
  std::uint64_t free_bytes = 0;
};

// Fragments of the object already held per owner; an owner not in the map holds none.
using OwnerFragmentCounts = std::map<std::int64_t, std::uint64_t>;

// One candidate index per placed fragment, in draw order: `wanted` of them, fewer when
// the candidates run out of room. An index may repeat.
[[nodiscard]] std::vector<std::size_t>
place_fragments(std::span<const PlacementCandidate> candidates, const OwnerFragmentCounts& counts,
                std::uint64_t wanted, std::uint64_t fragment_bytes,
                const std::function<double()>& next_random);

} // namespace kestrum

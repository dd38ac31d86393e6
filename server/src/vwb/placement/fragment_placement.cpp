/*
 * Hands out fragments one at a time, each round building on the rounds before it. A round finds
 * the lowest owner load among the candidates with room, gathers the candidates at that load, draws
 * one by weight, then books its bytes and its owner's count. The loop ends when enough are placed
 * or no candidate has room.
 */
#include "vwb/placement/fragment_placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace kestrum {
namespace {

double clamp_unit(double value) noexcept {
  return value < 0 ? 0 : value > 1 ? 1 : value;
}

std::uint64_t load_of(const OwnerFragmentCounts& load, std::int64_t owner) {
  const auto found = load.find(owner);
  return found == load.end() ? 0 : found->second;
}

} // namespace

std::vector<std::size_t> place_fragments(std::span<const PlacementCandidate> candidates,
                                         const OwnerFragmentCounts& counts, std::uint64_t wanted,
                                         std::uint64_t fragment_bytes,
                                         const std::function<double()>& next_random) {
  std::vector<std::uint64_t> free_bytes;
  free_bytes.reserve(candidates.size());
  for (const PlacementCandidate& candidate : candidates) {
    free_bytes.push_back(candidate.free_bytes);
  }
  OwnerFragmentCounts load = counts;
  std::vector<std::size_t> placed;
  std::vector<std::size_t> tier;
  std::vector<double> weights;
  while (placed.size() < wanted) {
    std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
    bool any = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (free_bytes[i] >= fragment_bytes) {
        any = true;
        lowest = std::min(lowest, load_of(load, candidates[i].owner_id));
      }
    }
    if (!any) {
      break;
    }
    tier.clear();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (free_bytes[i] >= fragment_bytes && load_of(load, candidates[i].owner_id) == lowest) {
        tier.push_back(i);
      }
    }
    weights.clear();
    double total = 0;
    for (const std::size_t i : tier) {
      weights.push_back(clamp_unit(candidates[i].online_rate));
      total += weights.back();
    }
    // Written as a negation so that a NaN total, from a NaN rate, also falls back to equal
    // weights.
    if (!(total > 0)) {
      std::fill(weights.begin(), weights.end(), 1.0);
      total = static_cast<double>(tier.size());
    }
    double target = clamp_unit(next_random()) * total;
    std::optional<std::size_t> chosen;
    // With weights 0.5 and 0.25 and a random value of 0.8, the target is 0.6: it passes the first
    // weight, drops to 0.1 and lands in the second. A weight of 0 is never hit here, as the target
    // does not fall below 0.
    for (std::size_t t = 0; t < tier.size(); ++t) {
      if (target < weights[t]) {
        chosen = tier[t];
        break;
      }
      target -= weights[t];
    }
    if (!chosen) {
      // Rounding left the target past the end: the last index that can be drawn.
      chosen = tier.front();
      for (std::size_t t = tier.size(); t-- > 0;) {
        if (weights[t] > 0) {
          chosen = tier[t];
          break;
        }
      }
    }
    placed.push_back(*chosen);
    // Cannot wrap below 0, since the tier holds only candidates with at least fragment_bytes free.
    free_bytes[*chosen] -= fragment_bytes;
    ++load[candidates[*chosen].owner_id];
  }
  return placed;
}

} // namespace kestrum

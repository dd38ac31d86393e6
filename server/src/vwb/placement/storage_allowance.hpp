#pragma once

// Storage allowance: how much a set of holders can be relied on, judged from their online
// rates as the probability that enough of them are reachable at once. Pure arithmetic:
// no I/O, no state, no locks; all vectors are local to a call.
//
// `reachable_fragment_quantile` groups the entries (entries with one present holder key
// are reachable or unreachable together; the group's rate is the lowest of its members',
// a NaN giving way to the other value), builds the distribution of the number of
// reachable entries group by group (rates clamped to 0..1, NaN kept), and answers the
// largest k with P(at least k reachable) >= confidence, 0 when none qualifies; never more
// than the number of entries.
//
// The three decisions use a fixed policy (AllowancePolicy, not a setting); percentages
// compare with a reachable count times 100:
//   expansion_percent  the storage expansion of spreading one object over the candidates
//                      (100 = none): the 255 highest-rated candidates (a stable sort,
//                      highest first, in the total order of doubles) give k; below the
//                      margin it is 100 x their distinct groups, otherwise
//                      ceil(n x 100 / d) with d = floor(k x 100 / margin) bounded by n and
//                      by max_data_fragments, at least 1. 0 for no candidates.
//   shares_meet_margin k x 100 (saturated to 32 bits) >= margin_percent.
//   shares_cover_object with own fragments: > share_enter_percent; without:
//                      >= share_stay_percent (hysteresis).
// The last two take one independent entry per rate.

#include <cstdint>
#include <optional>
#include <span>

namespace kestrum {

struct ReachabilityEntry {
  std::optional<std::int64_t> holder_key; // equal present keys form one group
  double online_rate = 0;
};

struct AllowancePolicy {
  double confidence = 0.99;
  std::uint64_t max_data_fragments = 16;
  std::uint32_t share_stay_percent = 110;
  std::uint32_t margin_percent = 150;
  std::uint32_t share_enter_percent = 200;
};

[[nodiscard]] std::uint64_t reachable_fragment_quantile(std::span<const ReachabilityEntry> entries,
                                                        double confidence);
[[nodiscard]] std::uint64_t expansion_percent(const AllowancePolicy& policy,
                                              std::span<const ReachabilityEntry> candidates);
[[nodiscard]] bool shares_meet_margin(const AllowancePolicy& policy,
                                      std::span<const double> online_rates);
[[nodiscard]] bool shares_cover_object(const AllowancePolicy& policy,
                                       std::span<const double> online_rates,
                                       bool has_own_fragments);

} // namespace kestrum

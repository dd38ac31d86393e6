/*
 * Estimates how many fragments can be counted on to be reachable and derives storage percentages
 * and share decisions from that. The work rests on reachable_fragment_quantile, which builds the
 * distribution of reachable fragments group by group; expansion_percent and the two share checks
 * then scale its count by 100 to compare it with the policy's percentages. No state is kept
 * between calls.
 */
#include "vwb/placement/storage_allowance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kestrum {
namespace {

struct Group {
  std::optional<std::int64_t> key;
  double rate = 0;
  std::uint64_t count = 0;
};

// Entries with the same holder_key count as reachable or not as one, so they merge into a group
// with their lowest rate; an entry without a key stays a group of its own.
std::vector<Group> groups_of(std::span<const ReachabilityEntry> entries) {
  std::vector<Group> groups;
  for (const ReachabilityEntry& entry : entries) {
    auto joined = groups.end();
    if (entry.holder_key) {
      joined = std::find_if(groups.begin(), groups.end(),
                            [&](const Group& group) { return group.key == entry.holder_key; });
    }
    if (joined == groups.end()) {
      groups.push_back({entry.holder_key, entry.online_rate, 1});
      continue;
    }
    // std::fmin lets a number win over a NaN, as the grouping wants.
    joined->rate = std::fmin(joined->rate, entry.online_rate);
    ++joined->count;
  }
  return groups;
}

double clamp_rate(double rate) noexcept {
  // A NaN passes through and makes the topmost probability NaN, so no sum reaches the confidence
  // and the quantile is 0.
  if (std::isnan(rate)) {
    return rate;
  }
  return rate < 0 ? 0 : rate > 1 ? 1 : rate;
}

std::uint64_t quantile_of_rates(std::span<const double> online_rates, double confidence) {
  std::vector<ReachabilityEntry> entries;
  entries.reserve(online_rates.size());
  for (const double rate : online_rates) {
    entries.push_back({std::nullopt, rate});
  }
  return reachable_fragment_quantile(entries, confidence);
}

std::uint32_t reachable_percent(std::uint64_t k) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Comparing with kMax / 100 first keeps k * 100 from overflowing; a count of 3 gives 300.
  return static_cast<std::uint32_t>(k > kMax / 100 ? kMax : std::min(k * 100, kMax));
}

} // namespace

std::uint64_t reachable_fragment_quantile(std::span<const ReachabilityEntry> entries,
                                          double confidence) {
  const std::size_t n = entries.size();
  std::vector<double> p(n + 1, 0.0);
  p[0] = 1.0;
  std::size_t top = 0;
  for (const Group& group : groups_of(entries)) {
    const double r = clamp_rate(group.rate);
    const std::size_t c = group.count;
    // Downward, so that each old value counts once.
    for (std::size_t j = top + 1; j-- > 0;) {
      p[j + c] += r * p[j];
      p[j] = (1 - r) * p[j];
    }
    top += c;
  }
  // Two separate entries at 0.5 give p = 0.25, 0.5, 0.25. At confidence 0.7 the sum is 0.25 for k
  // = 2 and 0.75 for k = 1, so the answer is 1; under one shared key it would be 0.
  double at_least = 0;
  for (std::size_t k = n + 1; k-- > 0;) {
    at_least += p[k];
    if (at_least >= confidence) {
      return k;
    }
  }
  return 0;
}

std::uint64_t expansion_percent(const AllowancePolicy& policy,
                                std::span<const ReachabilityEntry> candidates) {
  if (candidates.empty()) {
    return 0;
  }
  std::vector<ReachabilityEntry> chosen(candidates.begin(), candidates.end());
  // std::strong_order also ranks a NaN, where a plain > would break the ordering std::stable_sort
  // needs.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const ReachabilityEntry& a, const ReachabilityEntry& b) {
                     return std::strong_order(a.online_rate, b.online_rate) > 0;
                   });
  chosen.resize(std::min<std::size_t>(chosen.size(), 255));
  const std::uint64_t n = chosen.size();
  const std::uint64_t k = reachable_fragment_quantile(chosen, policy.confidence);
  const std::uint64_t margin = std::max<std::uint32_t>(policy.margin_percent, 1);
  // Below this point d would come out as 0; the answer is then one full copy per group.
  if (k * 100 < margin) {
    return 100 * groups_of(chosen).size();
  }
  std::uint64_t d = k * 100 / margin;
  d = std::min(d, n);
  d = std::min(d, std::max<std::uint64_t>(policy.max_data_fragments, 1));
  d = std::max<std::uint64_t>(d, 1);
  // Rounds up: with n = 10, k = 6, a margin of 200 and max_data_fragments of at least 3, d is 3
  // and the answer 334.
  return (n * 100 + d - 1) / d;
}

bool shares_meet_margin(const AllowancePolicy& policy, std::span<const double> online_rates) {
  return reachable_percent(quantile_of_rates(online_rates, policy.confidence)) >=
         policy.margin_percent;
}

bool shares_cover_object(const AllowancePolicy& policy, std::span<const double> online_rates,
                         bool has_own_fragments) {
  const std::uint32_t v = reachable_percent(quantile_of_rates(online_rates, policy.confidence));
  // With own fragments the percent must lie above share_enter_percent; without them, reaching
  // share_stay_percent is enough.
  return has_own_fragments ? v > policy.share_enter_percent : v >= policy.share_stay_percent;
}

} // namespace kestrum

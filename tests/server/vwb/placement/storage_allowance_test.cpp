// Reachability arithmetic: the quantile, the expansion and the two share decisions.

#include "vwb/placement/storage_allowance.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::storage_allowance_test {
namespace {

std::vector<ReachabilityEntry> owners_at(std::size_t count, double rate) {
  std::vector<ReachabilityEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    entries.push_back({static_cast<std::int64_t>(i), rate});
  }
  return entries;
}

TEST(VwbStorageAllowance, TheQuantileCountsGroupsTogether) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<ReachabilityEntry> entries;
    std::uint64_t quantile;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"one sure entry", {{std::nullopt, 1.0}}, 1},
      {"one coin", {{std::nullopt, 0.5}}, 0},
      {"one group at its lowest rate", {{7, 1.0}, {7, 1.0}, {7, 0.5}}, 0},
      {"the same entries apart",
       {{std::nullopt, 1.0}, {std::nullopt, 1.0}, {std::nullopt, 0.5}},
       2},
      {"rates clamped", {{std::nullopt, 1.7}, {std::nullopt, -0.2}}, 1},
      {"a NaN gives way in a group", {{3, nan}, {3, 1.0}}, 2},
      {"keyless entries never join", {{std::nullopt, 1.0}, {1, 0.0}, {std::nullopt, 1.0}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reachable_fragment_quantile(c.entries, 0.99), c.quantile);
  }
}

TEST(VwbStorageAllowance, ExpansionSpreadsOverTheBestCandidates) {
  const AllowancePolicy policy;
  struct Case {
    const char* name;
    std::vector<ReachabilityEntry> candidates;
    std::uint64_t percent;
  };
  std::vector<ReachabilityEntry> three_owners_weak = {{1, 0.5}, {2, 0.5}, {3, 0.5}, {1, 0.5}};
  // 300 candidates: the 255 sure ones take part, the 45 unreachable ones do not.
  std::vector<ReachabilityEntry> many = owners_at(255, 1.0);
  for (std::int64_t i = 0; i < 45; ++i) {
    many.insert(many.begin(), ReachabilityEntry{1000 + i, 0.0});
  }
  const Case cases[] = {
      {"none", {}, 0},
      {"twenty sure owners", owners_at(20, 1.0), 154},
      {"forty sure owners", owners_at(40, 1.0), 250},
      {"below the margin: 100 per group", three_owners_weak, 300},
      {"one sure owner", owners_at(1, 1.0), 100},
      {"the 255 best of 300", many, 1594},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expansion_percent(policy, c.candidates), c.percent);
  }
}

TEST(VwbStorageAllowance, ShareDecisionsHaveHysteresis) {
  const AllowancePolicy policy;
  struct Case {
    std::vector<double> rates;
    bool margin;
    bool covered_without_fragments;
    bool covered_with_fragments;
  };
  const Case cases[] = {
      {{}, false, false, false},
      {{1.0}, false, false, false},
      {{1.0, 1.0}, true, true, false},
      {{1.0, 1.0, 1.0}, true, true, true},
      {{0.5, 0.5, 0.5, 0.5}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rates.size());
    EXPECT_EQ(shares_meet_margin(policy, c.rates), c.margin);
    EXPECT_EQ(shares_cover_object(policy, c.rates, false), c.covered_without_fragments);
    EXPECT_EQ(shares_cover_object(policy, c.rates, true), c.covered_with_fragments);
  }
}

} // namespace
} // namespace kestrum::storage_allowance_test

// Fragment placement with fixed draws: owners spread first, rates weigh the draw, room
// runs out.

#include "vwb/placement/fragment_placement.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace kestrum::fragment_placement_test {
namespace {

// Draws the given values in order (0 once used up) and counts the calls.
struct FixedDraws {
  std::vector<double> values;
  std::size_t calls = 0;
  std::function<double()> callable() {
    return [this] { return calls < values.size() ? values[calls++] : (++calls, 0.0); };
  }
};

TEST(VwbFragmentPlacement, PlacesByLoadThenByWeight) {
  struct Case {
    const char* name;
    std::vector<PlacementCandidate> candidates;
    OwnerFragmentCounts counts;
    std::uint64_t wanted;
    std::vector<double> draws;
    std::vector<std::size_t> placed;
  };
  const std::uint64_t room = 1000;
  const Case cases[] = {
      {"nothing wanted", {{1, 1.0, room}}, {}, 0, {}, {}},
      {"no candidates", {}, {}, 3, {}, {}},
      {"one fragment per owner",
       {{1, 1.0, room}, {2, 1.0, room}, {3, 1.0, room}},
       {},
       3,
       {0.0, 0.0, 0.0},
       {0, 1, 2}},
      {"the less loaded owner first", {{1, 1.0, room}, {2, 0.0, room}}, {{1, 2}}, 1, {0.0}, {1}},
      {"a rate of 0 is never drawn beside a positive one",
       {{1, 0.0, room}, {1, 0.5, room}},
       {},
       1,
       {0.0},
       {1}},
      {"all rates 0: drawn uniformly", {{1, 0.0, room}, {1, 0.0, room}}, {}, 1, {0.6}, {1}},
      {"rates clamped to 0..1", {{1, -3.0, room}, {1, 7.0, room}}, {}, 1, {0.0}, {1}},
      {"0.2 falls in the first weight", {{1, 0.25, room}, {1, 0.75, room}}, {}, 1, {0.2}, {0}},
      {"0.3 falls in the second", {{1, 0.25, room}, {1, 0.75, room}}, {}, 1, {0.3}, {1}},
      {"a draw of 1 takes the last drawable",
       {{1, 0.5, room}, {1, 0.5, room}, {1, 0.0, room}},
       {},
       1,
       {1.0},
       {1}},
      {"room for exactly one", {{1, 1.0, 100}, {2, 1.0, 50}}, {}, 3, {0.0, 0.0}, {0}},
      {"room for two of three", {{1, 1.0, 250}}, {}, 3, {0.0, 0.0}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedDraws draws{c.draws};
    const OwnerFragmentCounts before = c.counts;
    EXPECT_EQ(place_fragments(c.candidates, c.counts, c.wanted, 100, draws.callable()), c.placed);
    EXPECT_EQ(draws.calls, c.placed.size()) << "one draw per placed fragment";
    EXPECT_EQ(c.counts, before);
  }
}

TEST(VwbFragmentPlacement, SpreadsOverOwnersWhateverTheDraws) {
  const std::vector<PlacementCandidate> candidates{
      {1, 0.9, 1000}, {1, 0.9, 1000}, {2, 0.1, 1000}, {3, 0.5, 1000}};
  for (const double u : {0.0, 0.49, 0.99, 1.0}) {
    FixedDraws draws{{u, u, u, u, u, u}};
    const auto placed = place_fragments(candidates, {}, 6, 100, draws.callable());
    ASSERT_EQ(placed.size(), 6U);
    std::map<std::int64_t, int> per_owner;
    for (const std::size_t index : placed) {
      ++per_owner[candidates[index].owner_id];
    }
    EXPECT_EQ(per_owner, (std::map<std::int64_t, int>{{1, 2}, {2, 2}, {3, 2}})) << u;
  }
}

} // namespace
} // namespace kestrum::fragment_placement_test

/*
 * Checks the choice of a server to send a login to: which candidates carry a weight, how a random
 * draw is turned into a list index, when a draw is repeated and when there is no choice. The
 * random source is a plain function object, so the tests script its numbers and can name the exact
 * index expected. One last test reads the payload text and the system's own source.
 */
#include "login/flow/redirect_choice.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

RedirectCandidate server(std::int64_t users, std::int64_t limit, bool known = true,
                         bool excluded = false) {
  return RedirectCandidate{"hub.example", 8888, users, limit, known, excluded};
}

// Hands out the given numbers in order; none once they run out.
RedirectRandomSource numbers(std::vector<std::uint64_t> values) {
  // The position lives in shared state, so copies of the returned function go on from the same
  // number instead of starting over.
  auto state =
      std::make_shared<std::pair<std::vector<std::uint64_t>, std::size_t>>(std::move(values), 0);
  return [state]() -> std::optional<std::uint64_t> {
    if (state->second >= state->first.size()) {
      return std::nullopt;
    }
    return state->first[state->second++];
  };
}

TEST(RedirectChoiceTest, EligibilityAndWeight) {
  struct Case {
    const char* name;
    RedirectCandidate candidate;
    std::optional<std::uint64_t> weight;
  };
  // The weight is the number of free places, and it takes more than ten of them: 100 - 89 = 11
  // counts, 100 - 90 = 10 does not.
  const std::vector<Case> cases = {
      {"eleven free places", server(89, 100), 11},
      {"ten free places", server(90, 100), std::nullopt},
      {"empty server", server(0, 500), 500},
      {"full", server(100, 100), std::nullopt},
      {"over its limit", server(120, 100), std::nullopt},
      {"unknown statistics", server(0, 100, false), std::nullopt},
      {"excluded", server(0, 100, true, true), std::nullopt},
      {"negative users", server(-5, 100), std::nullopt},
      {"negative limit", server(0, -1), std::nullopt},
      {"limit below ten", server(0, 5), std::nullopt},
      {"largest limit", server(0, std::numeric_limits<std::int64_t>::max()),
       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redirect_weight(c.candidate), c.weight);
  }
}

// Weights 20 (index 1) and 30 (index 3), the others ineligible: draws 0..19 choose index
// 1 and 20..49 index 3, so each server gets exactly its share of the draws.
TEST(RedirectChoiceTest, WeightedChoiceFollowsRunningSum) {
  const std::vector<RedirectCandidate> list = {server(95, 100), server(80, 100),
                                               server(0, 100, false), server(70, 100)};
  struct Case {
    std::uint64_t draw;
    std::size_t chosen;
  };
  // Draws from 50 up wrap around the sum: 69 % 50 = 19 still falls to index 1, 70 % 50 = 20 to
  // index 3.
  for (const Case c :
       {Case{0, 1}, Case{19, 1}, Case{20, 3}, Case{49, 3}, Case{50, 1}, Case{69, 1}, Case{70, 3}}) {
    SCOPED_TRACE(c.draw);
    EXPECT_EQ(choose_redirect_candidate(list, numbers({c.draw})), c.chosen);
  }
}

// Draws in the top, incomplete copy of [0, sum) are thrown away and drawn again.
TEST(RedirectChoiceTest, BiasedDrawsAreRejected) {
  const std::vector<RedirectCandidate> list = {server(0, 30), server(0, 20)}; // sum 50
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // 2^64 % 50 is 16, so the top 16 values are unfair and the last fair one is max - 16. The outer
  // % 50 matters for a sum that divides 2^64, where nothing may be cut off.
  const std::uint64_t last_fair = max - (max % 50 + 1) % 50;
  // 35 is past the first weight of 30, so it picks index 1 once the two unfair draws are skipped.
  EXPECT_EQ(choose_redirect_candidate(list, numbers({max, last_fair + 1, 35})), 1U);
  EXPECT_EQ(choose_redirect_candidate(list, numbers({last_fair})), (last_fair % 50 < 30 ? 0U : 1U));
}

TEST(RedirectChoiceTest, NoChoice) {
  // Two of these add up to 2^64 - 2 and still fit; the third one overflows the sum.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::vector<RedirectCandidate> list;
    RedirectRandomSource random;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, numbers({0})},
      {"none eligible", {server(95, 100), server(0, 100, true, true)}, numbers({0})},
      {"sum overflows", {server(0, big), server(0, big), server(0, big)}, numbers({0})},
      {"random source failed", {server(0, 100)}, numbers({})},
      {"no random source", {server(0, 100)}, RedirectRandomSource()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_redirect_candidate(c.list, c.random), std::nullopt);
  }
}

TEST(RedirectChoiceTest, PayloadAndSystemSource) {
  EXPECT_EQ(redirect_payload(RedirectCandidate{"10.1.2.3", 6699, 0, 0, true, false}),
            "10.1.2.3 6699");
  const RedirectRandomSource random = system_redirect_random_source();
  ASSERT_TRUE(random);
  // Two draws of 64 random bits agree only by chance of 2^-64.
  EXPECT_NE(random(), random());
}

} // namespace
} // namespace kestrum

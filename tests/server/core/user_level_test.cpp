#include "core/user_level.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

constexpr UserLevel kLevels[] = {UserLevel::Leech, UserLevel::User,  UserLevel::Moderator,
                                 UserLevel::Admin, UserLevel::Elite, UserLevel::Console};

// The comparisons follow the stored and wire numbers, whichever two levels meet: a
// permission, a rank check and its negation never disagree.
TEST(UserLevelOrder, ComparisonsFollowTheNumbers) {
  for (const UserLevel a : kLevels) {
    for (const UserLevel b : kLevels) {
      const int x = user_level_number(a);
      const int y = user_level_number(b);
      EXPECT_EQ(at_least(a, b), x >= y) << x << " " << y;
      EXPECT_EQ(outranks(a, b), x > y) << x << " " << y;
      EXPECT_NE(at_least(a, b), outranks(b, a)) << x << " " << y;
    }
  }
}

TEST(UserLevelOrder, OperatorsAreModeratorAndAbove) {
  struct Case {
    UserLevel level;
    bool operator_level;
  };
  const Case cases[] = {
      {UserLevel::Leech, false}, {UserLevel::User, false}, {UserLevel::Moderator, true},
      {UserLevel::Admin, true},  {UserLevel::Elite, true}, {UserLevel::Console, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_moderator_or_above(c.level), c.operator_level) << int{user_level_number(c.level)};
    EXPECT_EQ(is_user_or_below(c.level), !c.operator_level) << int{user_level_number(c.level)};
  }
}

// A number from a peer or a wide column reads as the level it names, and anything above
// Console as Console, so that it passes every threshold a larger number passed.
TEST(UserLevelNumbers, StrictAndSaturatedReadings) {
  struct Case {
    std::uint64_t number;
    std::optional<UserLevel> strict;
    UserLevel saturated;
  };
  const Case cases[] = {
      {0, UserLevel::Leech, UserLevel::Leech},
      {1, UserLevel::User, UserLevel::User},
      {2, UserLevel::Moderator, UserLevel::Moderator},
      {5, UserLevel::Console, UserLevel::Console},
      {6, std::nullopt, UserLevel::Console},
      {255, std::nullopt, UserLevel::Console},
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt, UserLevel::Console},
  };
  for (const Case& c : cases) {
    if (c.number <= 255) {
      EXPECT_EQ(user_level_from_number(static_cast<std::int64_t>(c.number)), c.strict) << c.number;
    }
    EXPECT_EQ(saturated_user_level(c.number), c.saturated) << c.number;
  }
  EXPECT_EQ(user_level_from_number(-1), std::nullopt);
}

// Levels kept as numbers, as channels keep them: each answer is the one the numbers give,
// above Console included. A threshold above Console shuts out every level, while a
// member number above it reaches every level's threshold; only the exact test tells an
// out-of-range number from Console, which the saturated reading does not.
TEST(UserLevelNumbers, ComparedAsTheNumbers) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  constexpr std::array<std::uint64_t, 6> kFloors = {0, 1, 2, 5, 6, kLargest};
  struct Case {
    std::uint64_t number;
    std::array<bool, 6> reaches;      // level_number_at_least(number, floor), in kFloors order
    bool operator_level;              // through saturated_user_level
    bool user;
    bool console;
  };
  const Case cases[] = {
      {0, {true, false, false, false, false, false}, false, false, false},
      {1, {true, true, false, false, false, false}, false, true, false},
      {2, {true, true, true, false, false, false}, true, false, false},
      {3, {true, true, true, false, false, false}, true, false, false},
      {4, {true, true, true, false, false, false}, true, false, false},
      {5, {true, true, true, true, false, false}, true, false, true},
      {6, {true, true, true, true, true, false}, true, false, false},
      {kLargest, {true, true, true, true, true, true}, true, false, false},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < kFloors.size(); ++i) {
      EXPECT_EQ(level_number_at_least(c.number, kFloors[i]), c.reaches[i])
          << c.number << " against " << kFloors[i];
    }
    EXPECT_EQ(is_moderator_or_above(saturated_user_level(c.number)), c.operator_level) << c.number;
    EXPECT_EQ(is_user_or_below(saturated_user_level(c.number)), !c.operator_level) << c.number;
    EXPECT_EQ(is_level_number(c.number, UserLevel::User), c.user) << c.number;
    EXPECT_EQ(is_level_number(c.number, UserLevel::Console), c.console) << c.number;
  }
  EXPECT_TRUE(is_level_number(0, UserLevel::Leech));
  EXPECT_FALSE(is_level_number(kLargest, UserLevel::Leech));
}

} // namespace
} // namespace kestrum

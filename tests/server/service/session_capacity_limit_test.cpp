#include "service/session_capacity_limit.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Takes every free permit; how many it got.
std::size_t take_all(const SessionCapacityLimit& limit, std::vector<SemaphorePermit>& held) {
  std::size_t taken = 0;
  while (std::optional<SemaphorePermit> permit = limit.permits().try_acquire()) {
    held.push_back(std::move(*permit));
    ++taken;
  }
  return taken;
}

TEST(SessionCapacityLimit, CreationRefusesZeroAndTooLarge) {
  EXPECT_EQ(SessionCapacityLimit::create(0).error().kind, SessionLimitError::Kind::Zero);
  const auto too_large = SessionCapacityLimit::create(kMaxSessionLimit + 1);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), (SessionLimitError{SessionLimitError::Kind::TooLarge,
                                                  kMaxSessionLimit + 1, kMaxSessionLimit}));
  const auto one = SessionCapacityLimit::create(1);
  ASSERT_TRUE(one.has_value());
  std::vector<SemaphorePermit> held;
  EXPECT_EQ(take_all(**one, held), 1u);
}

TEST(SessionCapacityLimit, ShrinkingWithholdsPermitsAsConnectionsEnd) {
  auto made = SessionCapacityLimit::create(10);
  ASSERT_TRUE(made.has_value());
  SessionCapacityLimit& limit = **made;
  std::vector<SemaphorePermit> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(*limit.permits().try_acquire());
  }
  limit.resize(4);
  EXPECT_EQ(limit.current(), 4u);
  EXPECT_EQ(limit.limit_cell()->load(), 4u);
  EXPECT_EQ(limit.permits().available_permits(), 0u); // the two free ones went at once
  // The next four that come back are withheld; the fifth is usable again.
  for (int i = 0; i < 4; ++i) {
    held.pop_back();
    EXPECT_FALSE(limit.permits().try_acquire().has_value()) << i;
  }
  held.pop_back();
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(take_all(limit, held), 1u); // four connections, the new limit

  limit.resize(0); // ignored
  EXPECT_EQ(limit.current(), 4u);
  limit.resize(10);
  EXPECT_EQ(limit.current(), 10u);
  EXPECT_EQ(take_all(limit, held), 6u);
  EXPECT_EQ(held.size(), 10u);
}

TEST(SessionCapacityLimit, GrowingWhilePermitsAreWithheldCancelsTheDebtFirst) {
  auto made = SessionCapacityLimit::create(10);
  ASSERT_TRUE(made.has_value());
  SessionCapacityLimit& limit = **made;
  std::vector<SemaphorePermit> held;
  EXPECT_EQ(take_all(limit, held), 10u);
  limit.resize(4); // six to withhold
  limit.resize(7); // three of them are not needed any more
  for (int i = 0; i < 3; ++i) {
    held.pop_back();
  }
  EXPECT_FALSE(limit.permits().try_acquire().has_value());
  held.pop_back();
  EXPECT_EQ(take_all(limit, held), 1u);
  EXPECT_EQ(held.size(), 7u);
}

} // namespace
} // namespace kestrum

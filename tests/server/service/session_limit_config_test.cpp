#include "service/session_limit_config.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

constexpr std::uint64_t kTwoTo61 = std::uint64_t{1} << 61;

TEST(SessionLimitConfig, TheLimitIsCheckedAtBothEnds) {
  struct Case {
    std::uint64_t limit;
    std::optional<SessionLimitError> error; // none: accepted
  };
  using K = SessionLimitError::Kind;
  const std::vector<Case> cases = {
      {0, SessionLimitError{K::Zero, 0, 0}},
      {1, std::nullopt},
      {65535, std::nullopt},
      {kTwoTo61 - 1, std::nullopt},
      {kTwoTo61, SessionLimitError{K::TooLarge, kTwoTo61, kTwoTo61 - 1}},
      {std::numeric_limits<std::uint64_t>::max(),
       SessionLimitError{K::TooLarge, std::numeric_limits<std::uint64_t>::max(), kTwoTo61 - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const auto config = with_session_limit(SessionLimitConfig{}, c.limit);
    if (c.error) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error(), *c.error);
      EXPECT_EQ(static_cast<int>(config.error().kind), c.error->kind == K::Zero ? 0 : 1);
      continue;
    }
    ASSERT_TRUE(config.has_value()) << error_debug(config.error());
    ASSERT_TRUE(config->limiter);
    EXPECT_EQ(config->limiter->available_permits(), c.limit);
    EXPECT_EQ(config->limit_cell->load(), c.limit);
  }
}

TEST(SessionLimitConfig, ErrorTextsNameTheFigures) {
  EXPECT_EQ(error_text(SessionLimitError{SessionLimitError::Kind::Zero, 0, 0}),
            "session limit must be at least 1");
  const SessionLimitError too_large{SessionLimitError::Kind::TooLarge, kTwoTo61, kTwoTo61 - 1};
  EXPECT_EQ(error_text(too_large),
            "session limit 2305843009213693952 exceeds the largest allowed value "
            "2305843009213693951");
  EXPECT_EQ(error_debug(too_large),
            "TooLarge { requested: 2305843009213693952, largest: 2305843009213693951 }");
}

} // namespace
} // namespace kestrum

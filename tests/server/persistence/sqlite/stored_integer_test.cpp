// What the stores accept from an INTEGER flag column.

#include "persistence/sqlite/stored_integer.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(StoredInteger, AFlagIsZeroOrOneAndNothingElse) {
  struct Case {
    std::int64_t stored;
    std::optional<bool> flag;
  };
  const std::vector<Case> cases{
      {0, false},
      {1, true},
      {2, std::nullopt},
      {-1, std::nullopt},
      // Not 0 or 1 in any narrower width either.
      {256, std::nullopt},
      {257, std::nullopt},
      {std::int64_t{1} << 32, std::nullopt},
      {(std::int64_t{1} << 32) + 1, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(stored_flag(c.stored), c.flag);
  }
}

} // namespace
} // namespace kestrum

/*
 * Checks that a name found in both lists counts once, that "alice" and "Alice" count as two, and
 * that a sum beyond 64 bits gives nullopt.
 */
#include "channels/channel_member_count.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(ChannelMemberCount, CountsDistinctNamesPlusTheBase) {
  const std::vector<std::string> members = {"alice", "bob", "alice"};
  const std::vector<std::string> operators = {"bob", "carol", "Alice"};
  EXPECT_EQ(count_distinct_members(members, operators, 2), 6U); // alice bob carol Alice + 2
  EXPECT_EQ(count_distinct_members({}, {}, 0), 0U);
  // Two distinct names: max - 2 + 2 just fits, max - 1 + 2 does not.
  EXPECT_EQ(count_distinct_members(members, {}, std::numeric_limits<std::uint64_t>::max() - 2),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(count_distinct_members(members, {}, std::numeric_limits<std::uint64_t>::max() - 1),
            std::nullopt);
}

} // namespace
} // namespace kestrum

/*
 * Checks that a ChannelRuntimePolicyControl moves only forward through policy revisions, and where
 * the accepted ranges of the channel limits begin and end. The control also publishes the leech
 * setting through a cell shared with its creator.
 */
#include "settings/channel_runtime_policy.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

ChannelRuntimePolicy policy_at(std::uint64_t revision, std::uint16_t bytes, bool leech,
                               std::uint16_t cap) {
  ChannelRuntimePolicy policy;
  policy.revision = revision;
  policy.max_channel_public_bytes = bytes;
  policy.anonymous_leech_identity = leech;
  policy.anonymous_user_cap = cap;
  return policy;
}

TEST(ChannelRuntimePolicyControl, KeepsTheNewestRevision) {
  const auto cell = make_anonymous_leech_identity_cell();
  ChannelRuntimePolicyControl control(policy_at(7, 300, false, 40), cell);
  EXPECT_EQ(control.revision(), 7U);
  EXPECT_EQ(control.max_channel_public_bytes(), 300U);
  EXPECT_EQ(control.anonymous_user_cap(), 40U);
  EXPECT_FALSE(cell->load());
  // The control keeps the very cell it was given, so a holder of that cell sees later policies
  // without asking the control.
  EXPECT_EQ(control.anonymous_leech_identity_cell(), cell);

  control.apply_policy(policy_at(6, 1, true, 2)); // older: nothing changes
  EXPECT_EQ(control.revision(), 7U);
  EXPECT_EQ(control.max_channel_public_bytes(), 300U);
  EXPECT_FALSE(control.anonymous_leech_identity());

  control.apply_policy(policy_at(9, 500, true, 60));
  // Revision 8 arrives after 9 and must be ignored. Had it been taken, the limits would fall to 1
  // and 2.
  control.apply_policy(policy_at(8, 1, false, 2));
  control.apply_policy(policy_at(9, 500, true, 60)); // the same revision again is taken
  EXPECT_EQ(control.revision(), 9U);
  EXPECT_EQ(control.max_channel_public_bytes(), 500U);
  EXPECT_EQ(control.anonymous_user_cap(), 60U);
  EXPECT_TRUE(cell->load());
}

// Tests both sides of the edges: the first limit stops at 15, the second at 1023, and the third
// starts at 1. An anonymous user cap starts at 2, so 1 is refused.
TEST(ChannelRuntimePolicy, Ranges) {
  EXPECT_TRUE(channel_policy_in_range(ChannelRuntimePolicy{}));
  EXPECT_TRUE(channel_limits_in_range(0, 0, 1));
  EXPECT_TRUE(channel_limits_in_range(15, 1023, 65535));
  EXPECT_FALSE(channel_limits_in_range(16, 0, 1));
  EXPECT_FALSE(channel_limits_in_range(0, 1024, 1));
  EXPECT_FALSE(channel_limits_in_range(0, 0, 0));
  EXPECT_FALSE(channel_limits_in_range(-1, 0, 1));
  EXPECT_TRUE(anonymous_user_cap_in_range(2));
  EXPECT_FALSE(anonymous_user_cap_in_range(1));
  EXPECT_FALSE(anonymous_user_cap_in_range(65536));
}

} // namespace
} // namespace kestrum

// The checks of the user actions' names and reasons, and an address ban's reason.

#include "admin/management/user_action_requests.hpp"

#include <gtest/gtest.h>

#include "persistence/access/ban_matching.hpp"

namespace kestrum {
namespace {

TEST(OnlineUserRequests, NamesAndReasons) {
  for (const char* name : {"amy", "Am-y_9", "\xE3\x81\x82"}) {
    EXPECT_TRUE(is_valid_action_name(name)) << name;
  }
  for (const char* name : {"", "a b", "a\tb",
                           "a\xE3\x80\x80"
                           "b",
                           "a!", "a\"", " a", "a\x7f"}) {
    EXPECT_FALSE(is_valid_action_name(name)) << name;
  }
  EXPECT_EQ(validate_action_reason(false, std::nullopt), "");
  EXPECT_FALSE(validate_action_reason(false, std::string()));
  EXPECT_EQ(validate_action_reason(true, std::string("  spam  ")), "spam");
  EXPECT_FALSE(validate_action_reason(true, std::string("a\tb")));
  EXPECT_EQ(address_ban_reason("alice", "spam"), "alice: spam");
  EXPECT_EQ(address_ban_reason("alice", ""), "alice:");
}

TEST(OnlineUserRequests, CanonicalBanAddresses) {
  EXPECT_EQ(widen_ipv6_ban_target(" 192.0.2.7 "), "192.0.2.7");
  EXPECT_EQ(widen_ipv6_ban_target("2001:DB8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(widen_ipv6_ban_target("10.0.*.*"), "10.0.*.*");
}

} // namespace
} // namespace kestrum

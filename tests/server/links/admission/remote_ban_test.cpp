#include "links/admission/remote_ban.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/links/runtime/link_runtime_fixture.hpp"

namespace kestrum::testing {
namespace {

class RemoteBanTest : public LinkRuntimeFixture {};

TEST_F(RemoteBanTest, OnlyLeechesAndUsersAreChecked) {
  EXPECT_TRUE(remote_ban_applies(UserLevel::Leech));
  EXPECT_TRUE(remote_ban_applies(UserLevel::User));
  for (const UserLevel level :
       {UserLevel::Moderator, UserLevel::Admin, UserLevel::Elite, UserLevel::Console}) {
    EXPECT_FALSE(remote_ban_applies(level));
  }
}

TEST_F(RemoteBanTest, BannedUserIsRemovedThenTheBanGoesToEveryLink) {
  auto ready = link("ready", 11, LinkSessionState::Synchronized);
  auto syncing = link("syncing", 12, LinkSessionState::Syncing);
  LinkBanRow ban;
  ban.admin = "op two";
  ban.banned_at = 100;
  ban.expires_at = 200;
  ban.reason = "spam";
  EXPECT_EQ(announce_remote_ban(*runtime, "leech", ban, 11, true), RemoteBanAnnouncement::Sent);
  const std::vector<std::string> expected{"8014:leech", "8021:*!* \"op two\" 100 200 spam"};
  EXPECT_EQ(runtime_test_received(*ready), expected);
  commit(runtime->registry().lock(), "syncing");
  EXPECT_EQ(runtime_test_received(*syncing), expected);
}

TEST_F(RemoteBanTest, NothingIsSentWhenThePairDoesNotFit) {
  runtime = make_runtime(runtime_test_identity(), 32);
  auto ready = link("ready", 11, LinkSessionState::Synchronized);
  LinkBanRow ban;
  ban.reason = std::string(40, 'r');
  EXPECT_EQ(announce_remote_ban(*runtime, "leech", ban, 11, true),
            RemoteBanAnnouncement::NotEnveloped);
  EXPECT_TRUE(runtime_test_received(*ready).empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error_id=remote-ban-broadcast"), std::string::npos);
}

} // namespace
} // namespace kestrum::testing

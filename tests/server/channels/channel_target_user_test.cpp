/*
 * Checks how a nick named in a channel command is resolved, to a local session first and then to
 * an entry in the directory of linked users, and how a linked user's membership is looked up. The
 * fixture fills a directory that partly overlaps with the local session, then hands it to the
 * runtime that the lookups read.
 */
#include "channels/channel_target_user.hpp"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "delivery/directory/network_user_directory.hpp"
#include "server/channels/channel_command_bench.hpp"

namespace kestrum {
namespace {

using testing::ChannelCommandBench;

NetworkUserView remote_user(std::string name, UserLevel level, bool suppressed = false) {
  NetworkUserView user;
  user.name = std::move(name);
  user.level = level;
  user.link_id = 1;
  user.suppressed = suppressed;
  return user;
}

class ChannelTargetUserTest : public ::testing::Test {
protected:
  ChannelTargetUserTest() {
    bob = b.user("bob", UserLevel::Moderator);
    b.join(bob, "#Room");
    (void)directory->upsert_remote_user(remote_user("Faraway", UserLevel::Admin), nullptr);
    (void)directory->upsert_remote_user(remote_user("Ghost", UserLevel::User, true), nullptr);
    // The local session wins over a directory entry of the same nick.
    (void)directory->upsert_remote_user(remote_user("Bob", UserLevel::Leech), nullptr);
    // The fixture keeps its own pointer, so a test can take the directory away from the runtime.
    b.runtime.user_directory = directory;
  }

  ChannelCommandBench b;
  std::shared_ptr<NetworkUserDirectory> directory = std::make_shared<NetworkUserDirectory>();
  SessionHandle bob;
};

TEST_F(ChannelTargetUserTest, ALocalSessionFirstThenAnUnsuppressedLinkedUser) {
  // A name of nullopt means the nick must not be found. BOB gives the session's bob at level 2,
  // not the directory's Leech entry, and Ghost is in the directory but suppressed. Results carry
  // the stored spelling, not the typed one.
  const struct {
    std::string nick;
    std::optional<std::string> name;
    std::uint64_t level;
    bool local;
  } cases[] = {
      {"BOB", "bob", 2, true},
      {"faraway", "Faraway", 3, false},
      {"ghost", std::nullopt, 0, false},
      {"nobody", std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nick);
    const std::optional<ChannelTargetUser> found = find_channel_target_user(b.runtime, c.nick);
    ASSERT_EQ(found.has_value(), c.name.has_value());
    if (found) {
      EXPECT_EQ(found->name, *c.name);
      EXPECT_EQ(found->level, c.level);
      EXPECT_EQ(found->local.has_value(), c.local);
    }
  }
  const std::optional<ChannelTargetUser> local = find_channel_target_user(b.runtime, "bob");
  ASSERT_TRUE(local && local->local);
  EXPECT_EQ(local->local->handle, bob);
}

TEST_F(ChannelTargetUserTest, WithoutADirectoryOnlyLocalSessionsAreFound) {
  b.runtime.user_directory = nullptr;
  EXPECT_TRUE(find_channel_target_user(b.runtime, "bob").has_value());
  EXPECT_FALSE(find_channel_target_user(b.runtime, "faraway").has_value());
}

TEST_F(ChannelTargetUserTest, LinkedMembershipComparesChannelNamesInAsciiCase) {
  // Faraway becomes a member through a link only. #Rooms checks that a channel name is compared
  // whole, not by prefix.
  ASSERT_TRUE(b.channels->set_linked_presence("#Room", "Faraway", 1, 0, true).has_value());
  const struct {
    std::string nick;
    std::string channel;
    bool member;
  } cases[] = {
      {"Faraway", "#Room", true},
      {"Faraway", "#ROOM", true},
      {"Faraway", "#Rooms", false},
      {"Faraway", "#Other", false},
      {"bob", "#Room", false}, // a local member only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nick + " " + c.channel);
    EXPECT_EQ(linked_member_of(*b.channels, c.nick, c.channel), c.member);
  }
}

} // namespace
} // namespace kestrum

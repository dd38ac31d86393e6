/*
 * Sends drop, clear and create requests through the command bench and compares the answer to the
 * requester with the frames queued to members and operators. An empty answer can mean success or a
 * muted error, so a success is confirmed through the registry, the stored channels or the notices.
 * The notice about a finished action goes to the operators' outboxes, even for the operator who
 * asked, and is not part of the answer.
 */
#include "channels/channel_admin_events.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/registered_channel_store.hpp"
#include "server/channels/channel_command_bench.hpp"

namespace kestrum {
namespace {

using testing::ChannelCommandBench;
using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

class ChannelAdminEventsTest : public ::testing::Test {
protected:
  ChannelAdminEventsTest() {
    mod = b.user("mod", UserLevel::Moderator);
    admin = b.user("admin", UserLevel::Admin);
    plain = b.user("plain", UserLevel::User);
    quiet = b.user("quiet", UserLevel::Moderator, protocol::kUserModeError);
  }

  // The note travels with the frame. With "ChanServ" an error comes back as a 205 text with that
  // name in front, and it then reaches even a user whose errors are muted.
  std::optional<Frames> drop(const std::string& payload, const SessionHandle& who,
                             std::optional<std::string> note = std::nullopt) {
    return b.send(testing::run_bound_operation, SessionEventKind::ChannelDrop, 10207, payload, who,
                  std::move(note));
  }
  std::optional<Frames> clear(const std::string& payload, const SessionHandle& who) {
    return b.send(testing::run_bound_operation, SessionEventKind::ChannelClear, 820, payload, who);
  }
  std::optional<Frames> create(const std::string& payload, const SessionHandle& who) {
    return b.send(testing::run_bound_operation, SessionEventKind::ChannelCreate, 8114, payload,
                  who);
  }

  ChannelCommandBench b;
  SessionHandle mod, admin, plain, quiet;
};

TEST_F(ChannelAdminEventsTest, PermissionComesBeforeTheChannelAndQuietErrorsStayQuiet) {
  // The channel does not exist, yet a plain user is told about the permission; only a moderator
  // gets as far as the missing channel.
  EXPECT_EQ(drop("#none", plain), (Frames{{404, "permission denied"}}));
  EXPECT_EQ(drop("", mod), (Frames{{404, "wrong number of arguments"}}));
  EXPECT_EQ(drop("#none why", mod), (Frames{{404, "no such channel"}}));
  // This user is a Moderator too, so the request fails just as the one above and only the text is
  // left out.
  EXPECT_EQ(drop("#none why", quiet), Frames{});
  EXPECT_EQ(drop("#none why", quiet, "ChanServ"), (Frames{{205, "ChanServ no such channel"}}));
  EXPECT_EQ(clear("#none", plain), (Frames{{404, "permission denied"}}));
  EXPECT_EQ(clear("   ", mod), (Frames{{404, "wrong number of arguments"}}));
  EXPECT_EQ(create("#new", plain), (Frames{{404, "permission denied"}}));
}

TEST_F(ChannelAdminEventsTest, ADropTellsTheMembersAndTheOperators) {
  b.join(plain, "#Room");
  // The bench forgets only the frames of the user who joins, so plain still holds the news of this
  // arrival, which is thrown away before the drop.
  b.join(admin, "#Room");
  (void)b.received(plain);
  EXPECT_EQ(drop("#room \"too noisy\"", mod), Frames{});
  EXPECT_FALSE(b.channels->channel_snapshot("#room")->has_value());
  EXPECT_EQ(b.received(plain), (Frames{{401, "#Room"}}));
  // The moderator is no member and hears of the drop as an operator. The quotes around the reason
  // are gone and the channel has its display name.
  EXPECT_EQ(b.received(mod), (Frames{{404, "mod dropped channel #Room: too noisy"}}));
  // As member and operator, admin gets both kinds of frame: first the 407 about plain, last the
  // notice. What lies between is left open.
  const Frames admin_heard = b.received(admin);
  EXPECT_EQ(admin_heard.front(), (DecodedFrame{407, "#Room plain 0 0"}));
  EXPECT_EQ(admin_heard.back(), (DecodedFrame{404, "mod dropped channel #Room: too noisy"}));
}

TEST_F(ChannelAdminEventsTest, AClearKeepsItsRulesAndTellsTheOperators) {
  b.join(plain, "#Room");
  // With this minimum a Moderator is refused and an Admin is let through. The refused clear
  // changes nothing, as plain gets a single 401 after both requests.
  ASSERT_TRUE(b.channels->set_min_level("#room", 2));
  EXPECT_EQ(clear("#room", mod), (Frames{{404, "permission denied"}}));
  EXPECT_EQ(clear("#room go away", admin), Frames{});
  EXPECT_EQ(b.received(plain), (Frames{{401, "#Room"}}));
  EXPECT_EQ(b.received(mod), (Frames{{404, "admin cleared channel #Room: go away"}}));
  EXPECT_FALSE(b.channels->channel_snapshot("#room")->has_value());
}

TEST_F(ChannelAdminEventsTest, ACreateRegistersTheChannelOnce) {
  EXPECT_EQ(create(std::string(33, 'c'), mod), (Frames{{404, "Invalid arguments"}}));
  EXPECT_EQ(create("bad\rname", mod), (Frames{{404, "Invalid arguments"}}));
  EXPECT_EQ(create("", mod), (Frames{{404, "Invalid arguments"}}));
  // Looks under the first 32 characters, where a name of 33 would be found if it were cut to
  // length instead of refused.
  EXPECT_FALSE(b.channels->channel_snapshot(std::string(32, 'c'))->has_value());

  // The bare name is completed with "#", so the notice and the stored definition both say
  // "#Fresh".
  EXPECT_EQ(create("Fresh", mod), Frames{});
  EXPECT_EQ(b.received(mod), (Frames{{404, "Moderator mod created channel #Fresh."}}));
  EXPECT_TRUE((*b.channels->channel_snapshot("#fresh"))->locally_defined);
  // Reads the database itself, not the list in memory, so the definition has to be stored by the
  // time the request has ended.
  auto stored = load_registered_channels(b.database.database());
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->definitions.size(), 1U);
  EXPECT_EQ(stored->definitions[0].name(), "#Fresh");
  // A second request finds it: nothing to say, nobody told.
  EXPECT_EQ(create("#FRESH", admin), Frames{});
  EXPECT_TRUE(b.received(mod).empty());
}

} // namespace
} // namespace kestrum

// Kinds 19 (Hotlist), 22 (UserSpeed) and 23 (WhichServer).

#include "delivery/directory/user_lookup_events.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/session_registry.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/session_event_runner.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

class UserLookupEventsTest : public ::testing::Test, public DeliveryEventsHarness {
protected:
  UserLookupEventsTest() : DeliveryEventsHarness({.server_name = "hub.example"}) {}

  testing::EventReplyRun run(testing::KindFunction kind_function, SessionEventKind kind,
                             const SessionHandle& who, std::uint16_t type, std::string payload,
                             std::optional<std::string> note = std::nullopt) {
    return testing::run_frame_event(io, runtime, kind_function, kind,
                                    {who, type, std::move(payload), true, std::move(note)});
  }
  testing::EventReplyRun hotlist(const SessionHandle& who, std::uint16_t type, std::string nick) {
    return run(run_hotlist_event, SessionEventKind::Hotlist, who, type, std::move(nick));
  }
  testing::EventReplyRun speed(const SessionHandle& who, std::string nick) {
    return run(run_user_speed_event, SessionEventKind::UserSpeed, who, 600, std::move(nick));
  }
  testing::EventReplyRun which(const SessionHandle& who, std::string nick,
                               std::optional<std::string> note = std::nullopt) {
    return run(run_which_server_event, SessionEventKind::WhichServer, who, 10119, std::move(nick),
               std::move(note));
  }
};

TEST_F(UserLookupEventsTest, HotlistAddsAcknowledgeAndAnnounceOnlineUsers) {
  const TestTerminal owner = connect({.name = "owner"});
  connect({.name = "Bob", .link_speed = 7});
  struct Case {
    std::uint16_t type;
    std::string nick;
    Frames reply;
  };
  for (const Case& c : std::vector<Case>{
           {207, "carol", {{301, "carol"}}},             // offline: the acknowledgement only
           {207, "bob", {{301, "bob"}, {209, "bob 7"}}}, // online: 301, then 209
           {207, "bob", {}},                             // already listed
           {208, "Bob2", {}},                            // silent add of an offline user
           {207, "bad\x01name", {{302, "bad\x01name"}}}, // a control character
           {208, "bad\x01name", {}},
           {303, "carol", {}},
           {303, "nobody", {}},
       }) {
    SCOPED_TRACE(c.nick);
    EXPECT_EQ(hotlist(owner.handle, c.type, c.nick).frames, c.reply);
  }
  const auto watchers = reg().hotlist_watchers("bob");
  ASSERT_EQ(watchers.size(), 1u);
  EXPECT_TRUE(reg().hotlist_watchers("carol").empty());

  // 208 of an online user: no acknowledgement, but the 209.
  const TestTerminal other = connect({.name = "other"});
  EXPECT_EQ(hotlist(other.handle, 208, "bob").frames, (Frames{{209, "bob 7"}}));
}

TEST_F(UserLookupEventsTest, HotlistLimitAppliesBelowModerator) {
  runtime.hotlist_limit = 1;
  const TestTerminal user = connect({.name = "user"});
  const TestTerminal mod = connect({.name = "mod", .level = UserLevel::Moderator});
  EXPECT_EQ(hotlist(user.handle, 207, "a").frames, (Frames{{301, "a"}}));
  EXPECT_EQ(hotlist(user.handle, 207, "b").frames, Frames{});
  EXPECT_EQ(hotlist(mod.handle, 207, "a").frames, (Frames{{301, "a"}}));
  EXPECT_EQ(hotlist(mod.handle, 207, "b").frames, (Frames{{301, "b"}}));
}

TEST_F(UserLookupEventsTest, UserSpeedAnswers601OrNotOnline) {
  const TestTerminal asker = connect({.name = "asker"});
  connect({.name = "Speedy", .link_speed = 7});
  NetworkUserView remote = remote_entry("Faraway", 3, 2);
  remote.link_speed = 4;
  directory->add(remote);

  EXPECT_EQ(speed(asker.handle, "speedy").frames, (Frames{{601, "Speedy 7"}}));
  EXPECT_EQ(speed(asker.handle, "faraway").frames, (Frames{{601, "Faraway 4"}}));
  EXPECT_EQ(speed(asker.handle, "ghost").frames, (Frames{{404, "user ghost is not online"}}));
  ASSERT_EQ(reg().apply_user_mode(asker.handle, "-ERROR").kind, UserModeOutcome::Kind::Changed);
  EXPECT_EQ(speed(asker.handle, "ghost").frames, Frames{});
}

TEST_F(UserLookupEventsTest, WhichServerIsForOperators) {
  const TestTerminal user = connect({.name = "user"});
  const TestTerminal mod = connect({.name = "mod", .level = UserLevel::Moderator});
  directory->add(remote_entry("Faraway", 3, 2));
  directory->add(remote_entry("Unrouted", 4, 9));
  LinkRoute route = link_route(2, 3, kLinkRouteUtf8);
  route.first_text = "peer.example";
  directory->routes[2] = route;

  EXPECT_EQ(which(user.handle, "mod").frames, (Frames{{404, "permission denied"}}));
  EXPECT_EQ(which(mod.handle, "user").frames, (Frames{{404, "user is on hub.example"}}));
  EXPECT_EQ(which(mod.handle, "faraway").frames, (Frames{{404, "faraway is on peer.example"}}));
  EXPECT_EQ(which(mod.handle, "unrouted").frames, Frames{});
  EXPECT_EQ(which(mod.handle, "ghost").frames, (Frames{{404, "user ghost is not online"}}));
  EXPECT_EQ(which(mod.handle, "user", "NickServ").frames,
            (Frames{{205, "NickServ user is on hub.example"}}));
  // The answer ignores the ERROR mode; the not-online notice does not.
  ASSERT_EQ(reg().apply_user_mode(mod.handle, "-ERROR").kind, UserModeOutcome::Kind::Changed);
  EXPECT_EQ(which(mod.handle, "user").frames, (Frames{{404, "user is on hub.example"}}));
  EXPECT_EQ(which(mod.handle, "ghost").frames, Frames{});
}

} // namespace
} // namespace kestrum

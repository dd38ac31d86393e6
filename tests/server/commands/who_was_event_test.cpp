// The who-was query (WhoWas): local, linked and offline users, who sees the address,
// ignore lists and the offline answer.

#include "commands/who_was_event.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "delivery/directory/user_directory.hpp"
#include "registry/session_registry.hpp"
#include "server/support/account_event_fixture.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/session_event_runner.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

// One linked user, "remy", behind link 7 on slot 2.
class OneLinkedUser final : public UserDirectory {
public:
  // Open to the tests, which blank second_text or drop the whole route to see how the answer
  // changes.
  std::optional<LinkRoute> route =
      LinkRoute{2, "far.example", "far", 7, kLinkRouteUtf8};

  std::optional<NetworkUserView> lookup_network_user(std::string_view nick) const override {
    return lookup_network_user_location(nick);
  }
  std::vector<RemoteLocation> remote_locations(std::string_view /*nick*/) const override { return {}; }
  UserPresence find_user_presence(std::string_view /*nick*/) const override { return {}; }
  // Matches the exact spelling remy, with no case folding. The slot in the view has to agree with
  // the one route_for_link accepts, or no server name can be found for the user.
  std::optional<NetworkUserView> lookup_network_user_location(std::string_view nick) const override {
    if (nick != "remy") {
      return std::nullopt;
    }
    NetworkUserView view;
    view.name = "remy";
    view.link_id = 7;
    view.link_slot = 2;
    view.client = "far client";
    // The first octet is in the lowest byte: 10 + 1 * 16777216 = 16777226 is 10.0.0.1.
    view.ipv4_address = 16777226;
    view.login_time = 4242;
    return view;
  }
  std::optional<LinkRoute> route_for_link(std::int32_t slot) const override {
    return slot == 2 ? route : std::nullopt;
  }
};

class WhoWasEventTest : public testing::AccountEventFixture {
protected:
  SessionHandle user;
  SessionHandle mod;

  WhoWasEventTest() {
    db.add_account(1, "Target");
    db.exec("UPDATE user_link_sync SET last_ipv4 = 33554442, last_seen = 777");
    testing::set_up_login_runtime(runtime, pool, db.database(), registry);
    runtime.user_directory = std::make_shared<OneLinkedUser>();
    runtime.server_display_name = "hub";
    user = outboxes.login({.name = "asker"});
    mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
  }

  testing::EventReplyRun who_was(const SessionHandle& who, std::string name,
                                 std::optional<std::string> note = std::nullopt) {
    return testing::run_frame_event(io, runtime, run_who_was_event, SessionEventKind::WhoWas,
                                    {who, 10121, std::move(name), true, std::move(note)});
  }
  // The login time differs from run to run, so the expected text is built from the registry's own
  // value rather than a fixed number.
  std::uint64_t login_time_of(const SessionHandle& handle) {
    return reg().user_profile_by_session(handle)->login_time;
  }
};

// Asking for "target" finds the user and prints the registered spelling, Target. For the ordinary
// user the address becomes 0 and the server its short name, while time and client stay the same.
TEST_F(WhoWasEventTest, LocalUserShowsItsAddressAndServerNameOnlyToModerators) {
  const SessionHandle target =
      outboxes.login({.name = "Target", .advertised = Ipv4Octets{10, 0, 0, 1}});
  const std::string time = std::to_string(login_time_of(target));
  EXPECT_EQ(who_was(mod, "target").frames,
            (Frames{{10121, "Target 16777226 hub.example " + time + " \"client 1.0\""}}));
  EXPECT_EQ(who_was(user, "Target").frames,
            (Frames{{10121, "Target 0 hub " + time + " \"client 1.0\""}}));
}

// The answer must not give the hidden user away: 777 is the stored last_seen and "n/a" stands
// where the client would be, just as for Target when it is logged out.
TEST_F(WhoWasEventTest, AUserThatIgnoresTheRequesterLooksOffline) {
  const SessionHandle target = outboxes.login({.name = "Target"});
  const SessionHandle other = outboxes.login({.name = "nobody"});
  ASSERT_TRUE(reg().add_ignore(target, "asker", std::nullopt).has_value());
  ASSERT_TRUE(reg().add_ignore(other, "asker", std::nullopt).has_value());
  // With an account: the account form; without one: not online.
  EXPECT_EQ(who_was(user, "Target").frames, (Frames{{10121, "Target 0 hub 777 \"n/a\""}}));
  EXPECT_EQ(who_was(user, "nobody").frames, (Frames{{404, "User is not currently online."}}));
  // A Moderator is not hidden from.
  const auto seen_by_mod = who_was(mod, "Target").frames;
  // Both conditions guard the next line, which dereferences the optional and reads element 0.
  ASSERT_TRUE(seen_by_mod && seen_by_mod->size() == 1);
  EXPECT_NE((*seen_by_mod)[0].payload.find("\"client 1.0\""), std::string::npos);
}

TEST_F(WhoWasEventTest, LinkedAndOfflineUsers) {
  EXPECT_EQ(who_was(mod, "remy").frames,
            (Frames{{10121, "remy 16777226 far.example 4242 \"far client\""}}));
  EXPECT_EQ(who_was(user, "remy").frames, (Frames{{10121, "remy 0 far 4242 \"far client\""}}));
  // With second_text empty the ordinary user gets the route's first name, far.example, instead of
  // a blank.
  std::dynamic_pointer_cast<OneLinkedUser>(runtime.user_directory)->route->second_text.clear();
  EXPECT_EQ(who_was(user, "remy").frames,
            (Frames{{10121, "remy 0 far.example 4242 \"far client\""}}));
  // The directory still finds remy, but without a route there is no server to name, so the answer
  // is the same as for a user who is not online.
  std::dynamic_pointer_cast<OneLinkedUser>(runtime.user_directory)->route.reset();
  EXPECT_EQ(who_was(user, "remy").frames, (Frames{{404, "User is not currently online."}}));
  EXPECT_EQ(who_was(mod, "target").frames,
            (Frames{{10121, "Target 33554442 hub.example 777 \"n/a\""}}));
}

TEST_F(WhoWasEventTest, OfflineAnswersFollowTheRouteAndTheErrorMode) {
  // Having the ERROR bit in mode_mask holds error answers back, the same effect as "-ERROR" in the
  // user mode tests. Through NickServ the text goes out regardless.
  const SessionHandle hiding =
      outboxes.login({.name = "quiet", .mode_mask = protocol::kUserModeError});
  EXPECT_EQ(who_was(hiding, "ghost").frames, Frames{});
  EXPECT_EQ(who_was(hiding, "ghost", std::string("NickServ")).frames,
            (Frames{{205, "NickServ User is not currently online."}}));
  // A user word the session's encoding cannot read.
  EXPECT_EQ(who_was(user, "\xff\xfe").frames, (Frames{{404, "wrong number of arguments"}}));
  // Target has an account and would be answered for a live requester; an ended session gets an
  // empty result.
  const SessionHandle gone = outboxes.login({.name = "gone"});
  ASSERT_TRUE(reg().end_session(gone, false).has_value());
  EXPECT_EQ(who_was(gone, "Target").frames, Frames{});
}

} // namespace
} // namespace kestrum

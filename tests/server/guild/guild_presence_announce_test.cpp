// What connected peers hear of the users this server vouches for: local logins and
// logouts, users behind classic links arriving and leaving, and the same users in the
// attach snapshot of a new session, never a guild user that came back over a link.

#include "guild/guild_presence.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/guild/guild_test_support.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::guild_presence_test {
namespace {

namespace asio = boost::asio;

// Users behind classic links, in key order.
class LinkedUsers final : public UserDirectory {
public:
  std::optional<NetworkUserView> lookup_network_user(std::string_view nick) const override {
    return lookup_network_user_location(nick);
  }
  // The presence service asks for more than lookups through this interface. These two return
  // nothing, so a test here must not depend on remote locations or on a presence found by name.
  std::vector<RemoteLocation> remote_locations(std::string_view) const override { return {}; }
  UserPresence find_user_presence(std::string_view) const override { return {}; }
  std::optional<NetworkUserView> lookup_network_user_location(std::string_view nick) const override {
    // Names pass through the same nick_key as in add, so a spelling that gives the same key finds
    // the user and a missing key yields nullopt.
    const auto found = users.find(nick_key(nick));
    return found == users.end() ? std::nullopt : std::optional(found->second);
  }
  std::vector<std::pair<std::string, NetworkUserView>> users_snapshot() const override {
    return {users.begin(), users.end()};
  }
  // The fixed client, login time, file count and speed reappear in the expected lines, as in
  // "1600000000 Moderator 7 3" for dave. Adding a name whose key is already there replaces the
  // earlier view.
  void add(std::string name, UserLevel level = UserLevel::User) {
    NetworkUserView view;
    view.name = name;
    view.level = level;
    view.client = "linked 2.0";
    view.login_time = 1'600'000'000;
    view.shared_files = 7;
    view.link_speed = 3;
    users.insert_or_assign(nick_key(name), std::move(view));
  }
  std::map<std::string, NetworkUserView, std::less<>> users;
};

struct GuildPresenceAnnounceTest : ::testing::Test {
  asio::io_context io;
  RegistryHarness harness;
  std::shared_ptr<LinkedUsers> linked = std::make_shared<LinkedUsers>();
  std::shared_ptr<GuildService> guild;
  GuildPeerSender south = GuildPeerSender::create();

  // The registry and the directory go into the parts before the service is built, because the
  // parts are moved into it and cannot be changed from here afterwards.
  GuildPresenceAnnounceTest() {
    GuildServiceParts parts = testing::guild_test_parts(std::make_shared<testing::GuildTestClock>());
    parts.sessions = harness.registry;
    parts.directory = linked;
    guild = std::make_shared<GuildService>(std::move(parts));
    testing::add_guild_test_peer(*guild, io, "south.example", testing::guild_test_key());
    // carol, announced by south, comes back over a classic link as carol(S).
    guild->presence().attach_peer("south.example", "south.example", std::string("S"), 7);
    (void)guild->presence().upsert_peer_user(
        "south.example", 7,
        protocol::GuildUserAnnounce{"south.example", "carol", 1, protocol::GuildUserLevel::User, 0, 0, "c", 0}, false,
        [](std::string_view) { return false; });
    // The name is the announced nick plus the abbreviation S given to attach_peer above. That
    // match is what lets the service tell this directory entry from a real linked user.
    linked->add("carol(S)");
  }

  // A failed ASSERT_TRUE leaves just this helper, so the calling test would go on and fail again
  // at its first check of the queue.
  void attach() {
    GuildHandshakeOutcome outcome;
    outcome.peer_key = outcome.hostname = outcome.initiator_key = "south.example";
    outcome.abbreviation = "S";
    ASSERT_TRUE(guild->attach_peer_session(outcome, south, std::make_shared<PeerCloseSignal>(std::nullopt)));
  }
  // Takes the lines off the queue, so a call returns what was queued since the call before.
  std::vector<std::string> sent() { return testing::take_queued_lines(south); }
};

// The closing 9012 carries the number of users sent. Five are known here, but the two of Console
// level, root and ops, and the returned carol(S) are left out, which leaves alice and dave and the
// count 2.
TEST_F(GuildPresenceAnnounceTest, TheSnapshotCarriesLocalAndLinkedUsersButNoGuildUser) {
  harness.login({.name = "alice", .link_speed = 2});
  harness.login({.name = "root", .level = UserLevel::Console});
  linked->add("dave", UserLevel::Moderator);
  linked->add("ops", UserLevel::Console);
  attach();
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "9008 north.example -",
                        "9010 north.example alice 1700000000 User 0 2 \"client 1.0\" 0",
                        "9010 north.example dave 1600000000 Moderator 7 3 \"linked 2.0\" 0",
                        "9012 north.example 2",
                    }));
}

TEST_F(GuildPresenceAnnounceTest, LiveChangesReachTheConnectedPeer) {
  attach();
  (void)sent();
  // Neither the login nor the directory entry queues a line for the peer by itself; the first case
  // would otherwise see an extra one. Changes are heard through the announce calls.
  harness.login({.name = "alice"});
  linked->add("dave");
  struct Case {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> sent;
  };
  // The cases share one service and run in order. Alice and dave stay registered throughout, so a
  // departure line depends on the call and not on the user being gone already. "Alice" is
  // announced in its registered spelling, and "Carol(s)" is still recognised as carol(S) in spite
  // of its case.
  const std::vector<Case> cases = {
      {"a local login", [&] { guild->announce_user_presence("Alice"); },
       {"9010 north.example alice 1700000000 User 0 0 \"client 1.0\" 0"}},
      {"a user who is not online", [&] { guild->announce_user_presence("nobody"); }, {}},
      {"a local logout", [&] { guild->announce_local_departure("alice"); }, {"9011 north.example alice"}},
      {"a logout of a nick that is no guild token", [&] { guild->announce_local_departure("two words"); }, {}},
      {"a linked user arrives", [&] { guild->announce_user_update("dave"); },
       {"9010 north.example dave 1600000000 User 7 3 \"linked 2.0\" 0"}},
      {"a linked user the directory does not hold", [&] { guild->announce_user_update("erin"); }, {}},
      {"a guild user back over a link arrives", [&] { guild->announce_user_update("carol(S)"); }, {}},
      {"a linked user leaves", [&] { guild->announce_user_departure("dave"); }, {"9011 north.example dave"}},
      {"a guild user back over a link leaves", [&] { guild->announce_user_departure("Carol(s)"); }, {}},
  };
  for (const Case& c : cases) {
    // The queue is emptied after each act, so a line too many is charged to the case that caused
    // it.
    c.act();
    EXPECT_EQ(sent(), c.sent) << c.what;
  }
}

} // namespace
} // namespace kestrum::guild_presence_test

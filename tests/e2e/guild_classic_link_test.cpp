// A guild pair, north and south, where north also has a classic link to west: south's
// users and their lines in a channel that spans all three reach west through north.
// Once south is classic-linked to west as well, north and south are one link cluster:
// their guild session ends, and a new one is refused, with code 13 (same link cluster).
// Failed acceptances west sends over its link for a user of south reach that user.
// West's users are in north's shared channels for south too, their lines reach south,
// and south's users invite them through north.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/guild_pair.hpp"
#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace guild_classic_link_test {
namespace {

using namespace std::chrono_literals;

const std::string kPairKey = "north and south trust this key!!";

// What `client` gets until a frame of `type` holding `part` has come (at most 30 s).
std::vector<Frame> frames_until_seen(Client& client, std::uint16_t type, const std::string& part) {
  return frames_until_holding(client, type, part, 30s);
}

bool seen(const std::vector<Frame>& frames, std::uint16_t type, const std::string& part) {
  return std::ranges::any_of(frames, [&](const Frame& frame) { return holds(frame, type, part); });
}

// Whether `server` refused a guild session with code 13: its handshake refusal line, or
// the refusal at registration in its operation log.
bool refused_as_same_cluster(const LinkedServer& server) {
  const auto line_holds = [](const std::string& text, const std::string& head, const std::string& part) {
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
      const std::size_t line = text.rfind('\n', at) + 1;
      if (text.substr(line, text.find('\n', at) - line).find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const std::string operations = file_bytes(server.root / "logs" / "operations.jsonl");
  return line_holds(server.err(), "KESTRUM_GUILD_HANDSHAKE_REFUSED", "reason=13") ||
         line_holds(operations, "\"guild.refused\"", "\"reason\":13");
}

class GuildClassicLinkEndToEnd : public LinkedServersTest {
protected:
  static void pair(LinkedServer& north, LinkedServer& south) {
    sqlite_exec(north.database(), guild_peer_sql(north.database(), "south.example", south.port, kPairKey));
    sqlite_exec(south.database(), guild_peer_sql(south.database(), "north.example", north.port, kPairKey));
  }
  // Starts west, north and south in that order (south's own dial then finds north
  // listening), until north has dialled west and holds one settled guild session with south.
  void start_linked_and_paired(LinkedServer& west, LinkedServer& north, LinkedServer& south) {
    start(west);
    start(north);
    start(south);
    ASSERT_TRUE(wait_for_count(north, "KESTRUM_SERVER_LINK_DIALECT direction=outbound host=west.example", 1))
        << north.err();
    ASSERT_TRUE(wait_for_count(north, "KESTRUM_GUILD_CONNECTED peer=south.example", 1)) << north.err();
    // A second dial settled as the duplicate.
    ASSERT_TRUE(wait_until_guild_settled(north.root, "south.example"));
    ASSERT_TRUE(wait_until_guild_settled(south.root, "north.example"));
  }

  // Live past the servers (TearDown stops them): each copy ends with its connection.
  std::optional<GuildDelayedPipe> south_to_west_;
  std::optional<GuildDelayedPipe> north_to_west_;
};

TEST_F(GuildClassicLinkEndToEnd, SouthsUsersReachWestThroughNorthUntilSouthLinksToWestItself) {
  LinkedServer& west = add_server("west.example", "WestConsole");
  LinkedServer& north = add_server("north.example", "NorthConsole");
  // South's link login waits while its dial to west is held back (below).
  LinkedServer& south = add_server("south.example", "SouthConsole", 300000);
  allow_channel_creation({&west, &north, &south});
  link(north, west);
  LinkRow back;
  back.auto_reconnect = false;
  // South's link to west goes through a pipe that passes nothing until it is opened.
  GuildDelayedPipe& south_to_west = south_to_west_.emplace(west.port, true);
  configure_link(south, west, LinkRow{}, south_to_west.port());
  configure_link(west, south, back);
  pair(north, south);
  ASSERT_NO_FATAL_FAILURE(start_linked_and_paired(west, north, south));

  Client wes(west.port);
  ASSERT_EQ(login_answer(wes, "wes", "x"), 3) << west.err();
  Client alice(north.port);
  ASSERT_EQ(login_answer(alice, "alice", "x"), 3) << north.err();
  Client bob(south.port);
  ASSERT_EQ(login_answer(bob, "bob", "x"), 3) << south.err();
  // The announcements cross.
  ASSERT_TRUE(wait_until_online(wes, "alice"));
  ASSERT_TRUE(wait_until_online(alice, "wes"));
  ASSERT_TRUE(wait_until_online(alice, "bob"));
  ASSERT_TRUE(wait_until_online(bob, "alice"));

  // One channel on all three: west's and north's over their link, north's and south's
  // over the guild (it must exist on north before bob's join is kept there).
  wes.send(frame_bytes(400, "#lounge"));
  ASSERT_TRUE(seen(frames_until_seen(wes, 405, "#lounge"), 405, "#lounge"));
  alice.send(frame_bytes(400, "#lounge"));
  ASSERT_TRUE(seen(frames_until_seen(alice, 405, "#lounge"), 405, "#lounge"));
  ASSERT_TRUE(seen(frames_until_seen(wes, 406, "alice"), 406, "alice")) << west.err();
  bob.send(frame_bytes(400, "#lounge"));
  ASSERT_TRUE(seen(frames_until_seen(bob, 405, "#lounge"), 405, "#lounge"));
  // West knows bob by his qualified name.
  const std::string qualified = "bob(south.example)";
  EXPECT_TRUE(seen(frames_until_seen(wes, 406, "#lounge " + qualified), 406, "#lounge " + qualified))
      << north.err() << west.err();
  bob.send(frame_bytes(402, "#lounge hello west"));
  EXPECT_TRUE(seen(frames_until_seen(wes, 403, "hello west"), 403, "#lounge " + qualified + " hello west"))
      << north.err() << west.err();
  EXPECT_TRUE(seen(frames_until_seen(alice, 403, "hello west"), 403, "#lounge bob hello west"));

  // South's own link to west: now north sees south behind west, and south north.
  const std::size_t sessions = occurrences(north.err(), "KESTRUM_GUILD_CONNECTED peer=south.example");
  south_to_west.open();
  EXPECT_TRUE(wait_for_count(north, "KESTRUM_GUILD_DISCONNECTED peer=south.example reason=13", 1, 60s))
      << north.err();
  // The connectors try again (30 s later) and are refused for the same reason.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!refused_as_same_cluster(north) && !refused_as_same_cluster(south) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(refused_as_same_cluster(north) || refused_as_same_cluster(south)) << north.err() << south.err();
  EXPECT_EQ(occurrences(north.err(), "KESTRUM_GUILD_CONNECTED peer=south.example"), sessions) << north.err();
}

// Bob on south asks wes on west for files. The first request reaches wes as an upload
// request from bob's qualified name and wes refuses it (609); the second west refuses
// itself, as wes now ignores bob. Either 609 crosses the link back to north, which hands
// it to the guild: bob is told of both.
TEST_F(GuildClassicLinkEndToEnd, FailedAcceptancesFromTheLinkReachTheGuildUser) {
  LinkedServer& west = add_server("west.example", "WestConsole");
  LinkedServer& north = add_server("north.example", "NorthConsole");
  LinkedServer& south = add_server("south.example", "SouthConsole");
  link(north, west);
  pair(north, south);
  ASSERT_NO_FATAL_FAILURE(start_linked_and_paired(west, north, south));

  Client wes(west.port);
  ASSERT_EQ(login_answer(wes, "wes", "x"), 3) << west.err();
  Client bob(south.port);
  ASSERT_EQ(login_answer(bob, "bob", "x"), 3) << south.err();
  ASSERT_TRUE(wait_until_online(bob, "wes")) << north.err() << south.err();
  ASSERT_TRUE(wait_until_online(wes, "bob(south.example)")) << north.err() << west.err();

  const std::string file = "\"C:\\music\\first song.mp3\"";
  bob.send(frame_bytes(203, "wes " + file));
  const std::vector<Frame> asked = frames_until_holding(wes, 607, file, 30s);
  ASSERT_FALSE(asked.empty()) << north.err() << south.err() << west.err();
  const std::string& request = asked.back().payload;
  const std::string requester = request.substr(0, request.find(' '));
  EXPECT_EQ(requester, "bob(south.example)") << request;

  wes.send(frame_bytes(609, requester + " " + file));
  const std::vector<Frame> told = frames_until_holding(bob, 609, file, 30s);
  ASSERT_FALSE(told.empty()) << north.err() << south.err() << west.err();
  EXPECT_EQ(told.back().payload, "wes " + file);

  // Once wes ignores bob, west itself refuses bob's request: its 609 reaches bob too.
  wes.send(frame_bytes(322, requester));
  (void)wes.until_quiet();
  const std::string second = "\"C:\\music\\second song.mp3\"";
  bob.send(frame_bytes(203, "wes " + second));
  const std::vector<Frame> refused = frames_until_holding(bob, 609, second, 30s);
  ASSERT_FALSE(refused.empty()) << north.err() << south.err() << west.err();
  EXPECT_EQ(refused.back().payload, "wes " + second);
  EXPECT_EQ(north.err().find("link-transfer-failure-unreadable"), std::string::npos) << north.err();
}

// Wes sits in #lounge on west before west and north link: the link's sync brings him into
// north's #lounge, and south, whose bob is there too, sees him join; his part and his
// join again over the live link reach bob as well, and then his lines. Bob invites wes in
// between, and north hands the invitation to west over its link under bob's qualified
// name.
TEST_F(GuildClassicLinkEndToEnd, WestsUserInASharedChannelIsSeenOnSouthAndInvitedFromThere) {
  LinkedServer& west = add_server("west.example", "WestConsole");
  // North's link login waits while its dial to west is held back (below).
  LinkedServer& north = add_server("north.example", "NorthConsole", 300000);
  LinkedServer& south = add_server("south.example", "SouthConsole");
  allow_channel_creation({&west, &north, &south});
  GuildDelayedPipe& north_to_west = north_to_west_.emplace(west.port, true);
  configure_link(north, west, LinkRow{}, north_to_west.port());
  LinkRow back;
  back.auto_reconnect = false;
  configure_link(west, north, back);
  pair(north, south);
  start(west);
  start(north);
  start(south);
  ASSERT_TRUE(wait_until_guild_settled(north.root, "south.example"));
  ASSERT_TRUE(wait_until_guild_settled(south.root, "north.example"));

  Client alice(north.port);
  ASSERT_EQ(login_answer(alice, "alice", "x"), 3) << north.err();
  Client bob(south.port);
  ASSERT_EQ(login_answer(bob, "bob", "x"), 3) << south.err();
  Client wes(west.port);
  ASSERT_EQ(login_answer(wes, "wes", "x"), 3) << west.err();
  ASSERT_TRUE(wait_until_online(bob, "alice"));
  // The channel is north's before bob's join is kept there.
  alice.send(frame_bytes(400, "#lounge"));
  ASSERT_TRUE(seen(frames_until_seen(alice, 405, "#lounge"), 405, "#lounge"));
  bob.send(frame_bytes(400, "#lounge"));
  ASSERT_TRUE(seen(frames_until_seen(bob, 405, "#lounge"), 405, "#lounge"));
  ASSERT_TRUE(seen(frames_until_seen(alice, 406, "#lounge bob"), 406, "#lounge bob")) << north.err();
  wes.send(frame_bytes(400, "#lounge"));
  ASSERT_TRUE(seen(frames_until_seen(wes, 405, "#lounge"), 405, "#lounge"));

  north_to_west.open();
  ASSERT_TRUE(wait_for_count(north, "KESTRUM_SERVER_LINK_DIALECT direction=outbound host=west.example", 1))
      << north.err();
  EXPECT_TRUE(seen(frames_until_seen(bob, 406, "#lounge wes"), 406, "#lounge wes"))
      << north.err() << south.err();

  wes.send(frame_bytes(401, "#lounge"));
  EXPECT_TRUE(seen(frames_until_seen(bob, 407, "#lounge wes"), 407, "#lounge wes"))
      << north.err() << south.err();

  ASSERT_TRUE(wait_until_online(wes, "bob(south.example)")) << north.err() << west.err();
  bob.send(frame_bytes(430, "wes #lounge"));
  const std::string invitation = "bob(south.example) #lounge";
  EXPECT_TRUE(seen(frames_until_seen(wes, 430, invitation), 430, invitation))
      << north.err() << south.err() << west.err();

  // A join over the live link reaches bob too.
  wes.send(frame_bytes(400, "#lounge"));
  EXPECT_TRUE(seen(frames_until_seen(bob, 406, "#lounge wes"), 406, "#lounge wes"))
      << north.err() << south.err();

  // So do wes's lines and emotes: north delivers them to alice and hands them on.
  wes.send(frame_bytes(402, "#lounge hello south"));
  EXPECT_TRUE(seen(frames_until_seen(alice, 403, "hello south"), 403, "#lounge wes hello south"));
  EXPECT_TRUE(seen(frames_until_seen(bob, 403, "hello south"), 403, "#lounge wes hello south"))
      << north.err() << south.err();
  wes.send(frame_bytes(824, "#lounge \"waves at south\""));
  EXPECT_TRUE(seen(frames_until_seen(bob, 824, "waves at south"), 824, "#lounge wes \"waves at south\""))
      << north.err() << south.err();
}

} // namespace
} // namespace guild_classic_link_test
} // namespace kestrum::e2e

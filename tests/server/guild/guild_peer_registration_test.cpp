// Registering a peer session: the refusals, the duplicate rule both ways, the attach
// snapshot and its byte budget, and the user announcements it is made of.

#include "guild/guild_presence.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/guild/guild_codec.hpp"
#include "server/guild/guild_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using protocol::GuildCloseKind;

// Builds an inbound handshake outcome whose table key and display name are the same string, so
// callers pass peer in the lower case the table is keyed by. The initiator is the side that
// dialled, and the duplicate rule is decided on it; direction stays Inbound whatever initiator
// says.
GuildHandshakeOutcome outcome_from(std::string initiator, std::string peer = "south.example") {
  GuildHandshakeOutcome outcome;
  outcome.peer_key = peer;
  outcome.hostname = peer;
  outcome.initiator_key = std::move(initiator);
  outcome.abbreviation = "S";
  outcome.capabilities = {protocol::CapabilityCode::Chat};
  outcome.direction = GuildDirection::Inbound;
  return outcome;
}

// Holds one service with three configured peers. The clock is declared before the service because
// members are initialised in declaration order and the service's parts are built from it.
struct GuildRegistrationTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<testing::GuildTestClock> clock = std::make_shared<testing::GuildTestClock>();
  std::shared_ptr<GuildService> guild = std::make_shared<GuildService>(testing::guild_test_parts(clock));

  GuildRegistrationTest() {
    testing::add_guild_test_peer(*guild, io, "south.example", testing::guild_test_key());
    testing::add_guild_test_peer(*guild, io, "west.example", testing::guild_test_key(), false);
    // The same name, in another case, that the service puts in its own messages. Registering a
    // session for it is refused as being in the same link cluster, even though an entry exists.
    testing::add_guild_test_peer(*guild, io, "North.Example", testing::guild_test_key());
  }
  // Expects the lower-case key. An unknown key throws instead of adding an empty entry, so a
  // lookup cannot change the table under test.
  GuildPeerEntry& entry(const std::string& key) { return guild->peer_table().entries.at(key); }
};

TEST_F(GuildRegistrationTest, RefusesWhatCannotRegister) {
  struct Case {
    std::string peer;
    GuildCloseKind refusal;
  };
  // One peer that was never added, one added as disabled, and one that is the local server under
  // its own name. The sender and close signal are fresh in each round, so the peer name alone
  // decides the refusal.
  const std::vector<Case> cases = {
      {"east.example", GuildCloseKind::NotRegistered},
      {"west.example", GuildCloseKind::PeerDisabled},
      {"north.example", GuildCloseKind::SameLinkCluster},
  };
  for (const Case& c : cases) {
    const auto attached = guild->attach_peer_session(outcome_from("x.example", c.peer), GuildPeerSender::create(),
                                                     std::make_shared<PeerCloseSignal>(std::nullopt));
    // Must stop the test when it fails, because error() may be read only when no value is held.
    ASSERT_FALSE(attached) << c.peer;
    EXPECT_EQ(attached.error(), protocol::GuildCloseReason::named(c.refusal)) << c.peer;
  }
}

TEST_F(GuildRegistrationTest, SendsTheSnapshotAndKeepsTheSession) {
  // Leftovers of earlier dialling. They are set so that the checks below show attaching clears
  // both; with their default values the checks would prove nothing.
  entry("south.example").failure_count = 4;
  entry("south.example").dialling = true;
  const GuildPeerSender sender = GuildPeerSender::create();
  const auto attached =
      guild->attach_peer_session(outcome_from("south.example"), sender, std::make_shared<PeerCloseSignal>(std::nullopt));
  ASSERT_TRUE(attached);
  // The whole vector is compared, so the number of snapshot messages and their order are both
  // fixed.
  EXPECT_EQ(testing::queued_lines(sender), (std::vector<std::string>{"9008 north.example -", "9012 north.example 0"}));
  const GuildPeerEntry& e = entry("south.example");
  ASSERT_TRUE(e.session);
  // Attaching returns the generation it gave the new session, which lets the caller tell its own
  // session from a later one on the same entry.
  EXPECT_EQ(e.session->generation, *attached);
  EXPECT_EQ(e.failure_count, 0u);
  EXPECT_FALSE(e.dialling);
  // The abbreviation learned in the handshake, "S", is copied into the peer's config as part of
  // attaching.
  EXPECT_EQ(e.config.remote_abbreviation, "S");
  EXPECT_EQ(guild->peer_status("south.example").state, admin_api::GuildPeerState::Connected);
}

TEST_F(GuildRegistrationTest, ASnapshotOverTheBudgetRefusesWithResourceLimit) {
  const GuildPeerSender sender = GuildPeerSender::create();
  // Charges the counter without queueing frames, which leaves 10 bytes. The text "north.example -"
  // of the first snapshot message is already 15 bytes, so the snapshot cannot fit.
  sender.queue()->queued_bytes.fetch_add(kGuildPeerByteLimit - 10);
  const auto attached =
      guild->attach_peer_session(outcome_from("south.example"), sender, std::make_shared<PeerCloseSignal>(std::nullopt));
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), protocol::GuildCloseReason::named(GuildCloseKind::ResourceLimit));
  // A snapshot that does not fit must leave no session behind, or the entry would look connected
  // while its peer had been refused.
  EXPECT_FALSE(entry("south.example").session);
}

TEST_F(GuildRegistrationTest, TheDuplicateRuleKeepsTheDialOfTheFirstName) {
  struct Case {
    const char* name;
    std::string live, incoming;
    bool incoming_wins;
  };
  // The two initiators are compared by name: "north.example" sorts before "south.example", so
  // north's dial survives whether it comes first or second. With equal names there is nothing to
  // choose by, and the newer session replaces the older.
  const std::vector<Case> cases = {
      {"north dialled second: it wins", "south.example", "north.example", true},
      {"south dialled second: it loses", "north.example", "south.example", false},
      {"the same dialler again: the newer wins", "south.example", "south.example", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service is shared by all rounds. Without this the first attach below would be judged
    // against the session left by the previous case.
    entry("south.example").session.reset();
    auto live_signal = std::make_shared<PeerCloseSignal>(std::nullopt);
    ASSERT_TRUE(guild->attach_peer_session(outcome_from(c.live), GuildPeerSender::create(), live_signal));
    auto new_signal = std::make_shared<PeerCloseSignal>(std::nullopt);
    const auto attached = guild->attach_peer_session(outcome_from(c.incoming), GuildPeerSender::create(), new_signal);
    if (c.incoming_wins) {
      ASSERT_TRUE(attached);
      // The replaced session learns of its loss through its close signal. The entry already holds
      // the newcomer's generation by then.
      EXPECT_EQ(live_signal->get(),
                (PeerCloseRequest{protocol::GuildCloseReason::named(GuildCloseKind::DuplicateConnection), "duplicate"}));
      EXPECT_EQ(entry("south.example").session->generation, *attached);
    } else {
      ASSERT_FALSE(attached);
      EXPECT_EQ(attached.error(), protocol::GuildCloseReason::named(GuildCloseKind::DuplicateConnection));
      // When the newcomer loses, it is told by the returned error and the live session's signal
      // stays unset.
      EXPECT_FALSE(live_signal->get());
    }
  }
}

TEST_F(GuildRegistrationTest, ADepartureReachesEveryPeerAndClosesOneThatCannotTakeIt) {
  testing::add_guild_test_peer(*guild, io, "east.example", testing::guild_test_key());
  const GuildPeerSender south = GuildPeerSender::create();
  const GuildPeerSender east = GuildPeerSender::create();
  auto south_signal = std::make_shared<PeerCloseSignal>(std::nullopt);
  auto east_signal = std::make_shared<PeerCloseSignal>(std::nullopt);
  ASSERT_TRUE(guild->attach_peer_session(outcome_from("south.example"), south, south_signal));
  ASSERT_TRUE(guild->attach_peer_session(outcome_from("east.example", "east.example"), east, east_signal));
  // Set after attaching, since the snapshot had to fit first. With the counter at the limit, a
  // frame of any size goes over it.
  east.queue()->queued_bytes.store(kGuildPeerByteLimit); // east stopped reading
  {
    // Drops the snapshot frames so that the departure is the one line left to compare. The queue's
    // mutex guards the frame list.
    const std::lock_guard lock(south.queue()->mutex);
    south.queue()->frames.clear();
  }

  guild->announce_user_departure("alice");
  guild->announce_user_departure("two words"); // no guild token: nothing sent
  EXPECT_EQ(testing::queued_lines(south), (std::vector<std::string>{"9011 north.example alice"}));
  EXPECT_FALSE(south_signal->get());
  // The announcement returns nothing to its caller, so a peer that cannot take it is asked to
  // close through its own signal, while south keeps its session.
  EXPECT_EQ(east_signal->get(), (PeerCloseRequest{protocol::GuildCloseReason::named(GuildCloseKind::ResourceLimit),
                                                  "send-queue-overflow"}));
}

// Starts from a record whose fields each need some treatment and compares the encoded line: quotes
// and the tab vanish from the client name, 5,000,000,000 shared bytes are capped at 4,294,967,295,
// the largest 32-bit value, and a link speed of 12 becomes 10.
TEST(GuildUserAnnounce, CarriesWhatAPeerMayRead) {
  OnlineUserRecord user;
  user.name = "alice";
  user.level = UserLevel::Moderator;
  user.client = "Kestrum \"client\"\t1.0";
  user.shared_files = 5'000'000'000ULL;
  user.login_time = 1'700'000'000;
  user.link_speed = 12;
  user.cloaked = true;
  const auto announce = build_user_announce("north.example", user);
  ASSERT_TRUE(announce);
  EXPECT_EQ(protocol::encode_guild_message(*announce, 65535)->payload,
            "north.example alice 1700000000 Moderator 4294967295 10 \"Kestrum client1.0\" 1");

  // A console user is not announced to peers at all.
  user.level = UserLevel::Console;
  EXPECT_FALSE(build_user_announce("north.example", user));
  // Back to an announceable level, so that the refusal below comes from the space in the name
  // alone.
  user.level = UserLevel::User;
  user.name = "two words";
  EXPECT_FALSE(build_user_announce("north.example", user));
}

} // namespace
} // namespace kestrum

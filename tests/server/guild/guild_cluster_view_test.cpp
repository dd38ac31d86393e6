// The guild's rules about the classic link cluster: the view read from the topology, the
// sessions closed while a server cannot join and the connectors re-armed after, the
// cluster list announced, and the peers closed as members of one cluster.

#include "guild/guild_cluster_view.hpp"

#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/guild/guild_test_support.hpp"

namespace kestrum::guild_cluster_view_test {
namespace {

// Names are matched without regard to case, so "b.EXAMPLE" adds nothing to "B.example" and does
// not lift its ineligibility either. Six records thus give three cluster servers and two that
// cannot join; the overlong name lands in neither list, since it is not marked as unable to join.
TEST(GuildClusterViewTest, TheTopologyGivesTheClusterAndTheServersThatCannotJoin) {
  const std::vector<LinkTopologyRecord> records = {
      {"a.example", true},
      {"B.example", false},
      {"b.EXAMPLE", true},                        // the first spelling stays
      {"a name with spaces", false},              // no label: ineligible all the same
      {"this-name-is-far-too-long.example", true}, // over 16 characters: not a label
      {"c.example", true},
  };
  EXPECT_EQ(compute_cluster_view(records),
            (GuildClusterView{{"a.example", "B.example", "c.example"}, {"B.example", "a name with spaces"}}));
  EXPECT_EQ(compute_cluster_view({}), GuildClusterView{});
}

// A guild named north.example with three peers, each holding a live session. The fixture keeps a
// handle on each session's sender and close signal, which is how the tests see what the guild
// queued and whom it asked to close.
struct GuildClusterRulesTest : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<testing::GuildTestClock> clock = std::make_shared<testing::GuildTestClock>();
  std::shared_ptr<GuildService> guild = std::make_shared<GuildService>(testing::guild_test_parts(clock));
  std::map<std::string, GuildPeerSender> senders;
  std::map<std::string, std::shared_ptr<PeerCloseSignal>> signals;

  GuildClusterRulesTest() {
    for (const char* name : {"east.example", "south.example", "west.example"}) {
      testing::add_guild_test_peer(*guild, io, name, testing::guild_test_key());
      GuildPeerSession session;
      // The same generation is passed to `store_peer_cluster` further down, so the lists stored
      // there belong to these sessions.
      session.generation = 1;
      session.sender = senders.emplace(name, GuildPeerSender::create()).first->second;
      session.close_signal = signals.emplace(name, std::make_shared<PeerCloseSignal>(std::nullopt)).first->second;
      // EXPECT and not ASSERT: a fatal assertion returns from the function, which a constructor
      // does not allow.
      EXPECT_TRUE(guild->place_peer_session(name, std::move(session)));
    }
  }
  // The close each peer was asked for ("" for none).
  std::map<std::string, std::string> closes() {
    // Each peer gets an entry, so comparing the whole map also catches a close nobody expected. A
    // request reads as code, space, detail: "14 cluster-ineligible servers=x.example".
    std::map<std::string, std::string> asked;
    for (const auto& [name, signal] : signals) {
      const auto request = signal->get();
      asked[name] = request ? std::to_string(request->reason.code()) + " " + request->detail : "";
    }
    return asked;
  }
  std::vector<std::string> lines_of(const std::string& name) {
    // Takes the lines out of the queue, so a second call shows only what was queued since the
    // first.
    return testing::take_queued_lines(senders.at(name));
  }
};

TEST_F(GuildClusterRulesTest, AServerThatCannotJoinClosesEverySessionUntilItCan) {
  GuildPeerEntry& south = guild->peer_table().entries.at("south.example");
  // Set away from their starting values so that the reset on recovery can be seen.
  south.failure_count = 4;
  south.dialled_before = true;
  south.last_error = "cluster-ineligible";

  guild->apply_cluster_view({{"x.example"}, {"x.example"}});
  EXPECT_TRUE(guild->cluster_ineligible());
  for (const auto& [name, asked] : closes()) {
    EXPECT_EQ(asked, "14 cluster-ineligible servers=x.example") << name;
  }
  EXPECT_TRUE(lines_of("south.example").empty()) << "no announcement while ineligible";

  // Clears the earlier requests; otherwise the last loop would find those instead of proving that
  // recovery closes nobody.
  for (auto& [name, signal] : signals) {
    signal->set(std::nullopt);
  }
  guild->apply_cluster_view({{"x.example"}, {}});
  EXPECT_FALSE(guild->cluster_ineligible());
  EXPECT_EQ(south.failure_count, 0U);
  EXPECT_FALSE(south.dialled_before);
  EXPECT_FALSE(south.last_error);
  EXPECT_TRUE(lines_of("south.example").empty()) << "the cluster list did not change";
  for (const auto& [name, asked] : closes()) {
    EXPECT_EQ(asked, "") << name;
  }
}

// The line carries this server's name and then its cluster, with "-" standing for an empty one.
TEST_F(GuildClusterRulesTest, AChangedClusterIsAnnouncedAndAnUnchangedViewDoesNothing) {
  guild->apply_cluster_view({{"x.example", "y.example"}, {}});
  for (const char* name : {"east.example", "south.example", "west.example"}) {
    EXPECT_EQ(lines_of(name), (std::vector<std::string>{"9008 north.example x.example y.example"})) << name;
  }
  guild->apply_cluster_view({{"x.example", "y.example"}, {}});
  EXPECT_TRUE(lines_of("east.example").empty()) << "unchanged";
  // Going from two servers to none is a change too, so it is announced. West's first line was
  // already taken in the loop above, which leaves just this one.
  guild->apply_cluster_view({});
  EXPECT_EQ(lines_of("west.example"), (std::vector<std::string>{"9008 north.example -"}));
}

// When two peers share a cluster, the later name in order is closed, whichever of them announced
// it: south.example naming east.example closes south.example. A clash with this server closes the
// peer itself, and "NORTH.example" matches in spite of its case.
TEST_F(GuildClusterRulesTest, PeersOfOneClusterAreClosed) {
  struct Case {
    const char* why;
    std::vector<std::string> local_cluster;
    std::map<std::string, std::vector<std::string>> announced;
    std::map<std::string, std::string> closes;
  };
  const std::vector<Case> cases = {
      {"nothing shared", {"x.example"}, {{"east.example", {"e2.example"}}}, {}},
      {"a peer linked to this server",
       {"south.example"},
       {},
       {{"south.example", "13 same-cluster local peer=south.example"}}},
      {"a peer whose cluster holds this server", {}, {{"west.example", {"NORTH.example"}}},
       {{"west.example", "13 same-cluster local peer=west.example"}}},
      {"two peers of one cluster: the later name goes",
       {},
       {{"east.example", {"m.example"}}, {"west.example", {"m.example"}}},
       {{"west.example", "13 same-cluster peers=east.example,west.example"}}},
      {"a peer that names another peer",
       {},
       {{"south.example", {"east.example"}}},
       {{"south.example", "13 same-cluster peers=east.example,south.example"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The cases share one guild, so each starts by clearing the close requests and replacing each
    // stored peer cluster with an empty list.
    for (auto& [name, signal] : signals) {
      signal->set(std::nullopt);
      guild->store_peer_cluster(name, 1, {});
    }
    for (const auto& [name, servers] : c.announced) {
      guild->store_peer_cluster(name, 1, servers);
    }
    // The local cluster reaches the guild only through the view, so it has to be applied before
    // the check that compares peers with it.
    guild->apply_cluster_view({c.local_cluster, {}});
    guild->check_same_cluster();
    // Starts with no close for all three peers; a case lists only those it expects to go.
    std::map<std::string, std::string> expected{{"east.example", ""}, {"south.example", ""}, {"west.example", ""}};
    for (const auto& [name, detail] : c.closes) {
      expected[name] = detail;
    }
    EXPECT_EQ(closes(), expected);
  }
}

} // namespace
} // namespace kestrum::guild_cluster_view_test

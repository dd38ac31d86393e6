// A local client's browse of a guild user: asked of the user's peer, the peer's entries
// and end to the requester's terminal under the name it asked for, the deadline that
// ends and withdraws a browse the peer leaves open, and other browses left to the links.

#include "linked_commands/guild_browse_forwarder.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "guild/guild_query_relay.hpp"
#include "guild/guild_service.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/guild/guild_test_support.hpp"

namespace kestrum::guild_browse_forwarder_test {
namespace {

namespace asio = boost::asio;
using protocol::CapabilityCode;
using testing::DecodedFrame;

// Plays the link side of a browse. It notes the targets handed to it and answers with an end-only
// result that holds no frame, which sets it apart from the refusal for `erin`, whose result does
// hold one.
class RecordingLinks final : public LinkBrowseForwarder {
public:
  BrowseForwarding forward_browse(const BrowseForwardRequest& request) override {
    asked.push_back(request.target);
    return BrowseForwarding{BrowseForwarding::Kind::EndOnly, std::nullopt};
  }
  std::vector<std::string> asked;
};

// Finishes without suspending, so a deadline has passed as soon as its task starts to wait.
asio::awaitable<void> no_wait(std::chrono::seconds) { co_return; }

// Two peers are in session: south agreed on browse and has `alice`, east agreed on search alone
// and has `erin`. The tests play the peer by delivering answers on `link`, and read from `sender`
// what was queued for south. Members are initialised in the order they stand, so `sender` must
// come before `link`, which is built from it.
struct GuildBrowseForwarderTest : ::testing::Test {
  DeliveryHarness harness;
  std::shared_ptr<GuildService> guild =
      std::make_shared<GuildService>(testing::guild_test_parts(std::make_shared<testing::GuildTestClock>()));
  std::shared_ptr<RecordingLinks> links = std::make_shared<RecordingLinks>();
  GuildPeerSender sender = GuildPeerSender::create();
  GuildPeerLink link{"south.example", "south.example", std::nullopt, 1, {CapabilityCode::Browse}, sender};
  // Tasks the forwarder asked to have spawned. They wait here until pass_deadline() starts them,
  // so a test decides when the time runs out.
  std::vector<std::function<asio::awaitable<void>(asio::any_io_executor)>> deadlines;
  TestTerminal bob = harness.connect({.name = "bob"});

  GuildBrowseForwarderTest() {
    testing::add_guild_test_peer(*guild, harness.io, "south.example", testing::guild_test_key());
    testing::add_guild_test_peer(*guild, harness.io, "east.example", testing::guild_test_key());
    place("south.example", 1, {CapabilityCode::Browse});
    place("east.example", 2, {CapabilityCode::Search});
    // Comes after place(), with the same key and generation 1, so the session is there when its
    // queries are looked up.
    link.pending_queries = guild->pending_queries_of("south.example", 1);
    announce("south.example", 1, "alice");
    announce("east.example", 2, "erin");
  }

  // A function of its own because ASSERT_TRUE returns from the function around it and cannot be
  // used in a constructor. South's session gets the fixture's `sender`; another peer gets a fresh
  // one, so its lines do not show in peer_lines().
  void place(const std::string& key, std::uint64_t generation, std::vector<CapabilityCode> capabilities) {
    ASSERT_TRUE(testing::place_guild_test_session(
        *guild, key, generation, std::move(capabilities),
        key == "south.example" ? sender : GuildPeerSender::create()));
  }
  void announce(const std::string& key, std::uint64_t generation, const std::string& nick) {
    testing::announce_guild_peer_user(*guild, key, generation, nick);
  }
  // Builds a new forwarder on the same guild, links and registry. browse() lets its forwarder go
  // when the call returns, so the answers and deadlines that the tests run later have to work
  // without it.
  GuildBrowseForwarder forwarder() {
    GuildBrowseForwarderParts parts;
    parts.links = links;
    parts.guild = guild;
    parts.registry = harness.registry;
    // Keeps the task instead of running it, and returns true as if it had been started.
    parts.spawn = [this](std::string_view, std::function<asio::awaitable<void>(asio::any_io_executor)> task) {
      deadlines.push_back(std::move(task));
      return true;
    };
    parts.sleep = no_wait;
    parts.max_payload = 2048;
    parts.browse_limit = [] { return 500U; };
    return GuildBrowseForwarder(std::move(parts));
  }
  BrowseForwarding browse(const std::string& target) {
    return forwarder().forward_browse(BrowseForwardRequest{bob.handle, "bob", UserLevel::User, true, target});
  }
  void pass_deadline() {
    for (auto& task : deadlines) {
      asio::co_spawn(harness.io, task(harness.io.get_executor()), asio::detached);
    }
    deadlines.clear();
    // An io_context that has run out of work is stopped, and poll() would then return without
    // running the new tasks; restart() clears that state.
    harness.io.restart();
    harness.io.poll();
  }
  std::vector<std::string> peer_lines() { return testing::take_queued_lines(sender); }
};

// The request line carries request number 1, the requester, the limit of 500 from browse_limit and
// the target, turned from `ALICE` into `alice`. The entry comes back as frame 212 with its file
// name in quotes, the end as frame 213. The deadline task still runs after that end, but must add
// neither a second end nor a withdrawal.
TEST_F(GuildBrowseForwarderTest, ThePeersEntriesAndEndReachTheRequester) {
  EXPECT_EQ(browse("ALICE").kind, BrowseForwarding::Kind::Forwarded);
  EXPECT_EQ(peer_lines(), (std::vector<std::string>{"9040 north.example 1 bob 500 alice"}));
  deliver_guild_query_answer(*guild, link,
                             protocol::GuildBrowseResult{"south.example", 1, {"alice", "a b.mp3", "m 1 2 3 4"}});
  deliver_guild_query_answer(*guild, link, protocol::GuildBrowseEnd{"south.example", 1, 0, "alice", 1});
  EXPECT_EQ(bob.take_frames(),
            (std::vector<DecodedFrame>{{212, "alice \"a b.mp3\" m 1 2 3 4"}, {213, "alice 0"}}));
  pass_deadline();
  EXPECT_TRUE(bob.take_frames().empty()) << "one end only";
  EXPECT_TRUE(peer_lines().empty()) << "nothing left to withdraw";
  EXPECT_TRUE(links->asked.empty());
}

// The first peer_lines() call takes the request off the queue, so the later check sees the
// withdrawal alone: 9043 with number 1, that of the open request. The end bob gets comes from the
// deadline; the peer's own end, delivered afterwards, brings nothing more.
TEST_F(GuildBrowseForwarderTest, TheDeadlineEndsAndWithdrawsABrowseThePeerLeavesOpen) {
  ASSERT_EQ(browse("alice").kind, BrowseForwarding::Kind::Forwarded);
  (void)peer_lines();
  pass_deadline();
  EXPECT_EQ(bob.take_frames(), (std::vector<DecodedFrame>{{213, "alice 0"}}));
  EXPECT_EQ(peer_lines(), (std::vector<std::string>{"9043 north.example 1"}));
  deliver_guild_query_answer(*guild, link, protocol::GuildBrowseEnd{"south.example", 1, 0, "alice", 1});
  EXPECT_TRUE(bob.take_frames().empty());
}

TEST_F(GuildBrowseForwarderTest, OtherBrowsesGoElsewhereOrEndAtOnce) {
  EXPECT_EQ(browse("zed").kind, BrowseForwarding::Kind::EndOnly);
  EXPECT_EQ(links->asked, std::vector<std::string>{"zed"}) << "not a guild user: the links' turn";

  // erin's peer did not agree on browse: the browse ends here with an empty end.
  const BrowseForwarding refused = browse("erin");
  ASSERT_EQ(refused.kind, BrowseForwarding::Kind::EndOnly);
  ASSERT_TRUE(refused.end);
  // Skips the four bytes that stand before the payload.
  EXPECT_EQ(refused.end->view().substr(4), "erin 0");
  EXPECT_TRUE(deadlines.empty());
}

// A terminal that logs out withdraws its open guild browses at once: the peer is told,
// the requester gets no end, and neither the deadline nor the peer's late end brings
// one. Another terminal's browse, and a browse already ended, stay as they were.
TEST_F(GuildBrowseForwarderTest, ALogoutWithdrawsThatTerminalsOpenBrowses) {
  // One forwarder serves both browses and the withdrawal, unlike browse(), which makes a new one
  // for every call.
  GuildBrowseForwarder one = forwarder();
  const auto browse_by = [&](const SessionHandle& session) {
    return one.forward_browse(BrowseForwardRequest{session, "bob", UserLevel::User, true, "alice"}).kind;
  };
  SessionHandle other = bob.handle;
  ++other.generation; // the same nick's other terminal
  // These two browses take the request numbers 1 and 2, by which the withdrawals below are told
  // apart.
  ASSERT_EQ(browse_by(bob.handle), BrowseForwarding::Kind::Forwarded);
  ASSERT_EQ(browse_by(other), BrowseForwarding::Kind::Forwarded);
  (void)peer_lines();

  // The case of the nick does not matter, but the session handle does: `other` differs in its
  // generation and keeps its browse.
  one.withdraw_terminal_browses("BOB", bob.handle);
  EXPECT_EQ(peer_lines(), (std::vector<std::string>{"9043 north.example 1"}));
  EXPECT_TRUE(links->asked.empty());
  deliver_guild_query_answer(*guild, link, protocol::GuildBrowseEnd{"south.example", 1, 0, "alice", 1});
  one.withdraw_terminal_browses("bob", bob.handle);
  EXPECT_TRUE(peer_lines().empty()) << "withdrawn once";

  // Both deadline tasks run. Request 1 is already withdrawn and stays silent; request 2 is
  // withdrawn now, and its end does not come to bob's terminal, whose handle has another
  // generation.
  pass_deadline();
  EXPECT_TRUE(bob.take_frames().empty()) << "no end for the withdrawn browse";
  EXPECT_EQ(peer_lines(), (std::vector<std::string>{"9043 north.example 2"}))
      << "the other terminal's browse ran to its deadline";
}

} // namespace
} // namespace kestrum::guild_browse_forwarder_test

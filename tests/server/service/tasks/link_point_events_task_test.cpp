// The points relay over a real main database and a scripted link side: which notices go
// to the links, which are applied here, the lines of a failure, and its end.

#include "service/tasks/link_point_events_task.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::testing {
namespace {

// Added to any positive balance this exceeds the 64-bit range, which is how the overflow case is
// made.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Answers each user's delta with its scripted outcome (NotForLinks when unscripted) and
// records what it was asked, in order.
class ScriptedLinks final : public LinkRuntime {
public:
  std::map<std::string, PointDeltaForward> outcomes;
  std::vector<std::string> calls;

  boost::asio::awaitable<PointDeltaForward> forward_point_delta(std::string user_name, std::int64_t amount,
                                                                std::int64_t balance) override {
    calls.push_back(fmt::format("delta {} {} {}", user_name, amount, balance));
    // Uses find rather than operator[], which would insert an entry for every user who is merely
    // asked about.
    const auto found = outcomes.find(user_name);
    co_return found == outcomes.end() ? PointDeltaForward::NotForLinks : found->second;
  }
  boost::asio::awaitable<void> publish_point_balance(std::string user_name) override {
    calls.push_back("balance " + user_name);
    co_return;
  }
};

class LinkPointEventsTest : public ::testing::Test {
protected:
  boost::asio::io_context io;
  AccountDatabase db;
  std::shared_ptr<ScriptedLinks> links = std::make_shared<ScriptedLinks>();
  // Empty until start() makes the queue. The fixture keeps the sending end, so a test decides when
  // to send and when to close.
  std::optional<RelaySender<PointRelayEvent>> sender;

  // Three kinds of account: 1 is registered with 10 points, 2 is unregistered but also has 10
  // points, and 3 is registered without any points entry.
  void SetUp() override {
    db.add_account(1, "alice");
    db.add_account(2, "gone", false);
    db.add_account(3, "nopoints");
    for (unsigned char n = 1; n <= 2; ++n) {
      db.add_points(n, 10, "2026-01-01T00:00:02.000Z");
    }
  }

  // Only queues the task on the context; it makes progress when a test polls. Without a database
  // the task gets nullopt, so it has nowhere to apply a delta itself.
  void start(bool with_database = true) {
    auto [send, receive] = make_relay_queue<PointRelayEvent>(io.get_executor());
    sender.emplace(std::move(send));
    LinkPointEventsTask task{.events = std::move(receive), .links = links, .database = std::nullopt};
    if (with_database) {
      task.database = db.database();
    }
    boost::asio::co_spawn(io, run_link_point_events(std::move(task)), boost::asio::detached);
  }

  // The last field stays 0, which is why every recorded delta call ends in 0. The name and the
  // account number are given separately, so a test can let them disagree.
  static PointBalanceDelta delta(std::string name, unsigned char n, std::int64_t amount) {
    return PointBalanceDelta{std::move(name), testing::account(n), amount, 0};
  }

  std::int64_t balance(unsigned char n) {
    return testing::number(db, fmt::format("SELECT balance FROM point_accounts WHERE user_id = {}",
                                           blob_literal(test_id(n))));
  }
};

// The cases run in order on one database, so alice_after is cumulative: 10 until the delta of -15
// makes it -5, and -5 from then on. The scripted links choose by name while the balance is changed
// by account, so "carol" with account 1 passes the links unscripted and lands on alice's points.
// In the overflow case 10 plus the largest 64-bit value does not fit, so the balance stays and
// both failure lines appear.
TEST_F(LinkPointEventsTest, EachDeltaGoesToTheLinksOrIsAppliedHere) {
  links->outcomes = {{"alice", PointDeltaForward::Sent}, {"bob", PointDeltaForward::Failed}};
  struct Case {
    const char* what;
    PointBalanceDelta change;
    std::vector<std::string> lines;
    std::int64_t alice_after;
  };
  const Case cases[] = {
      {"sent: nothing changes here", delta("alice", 1, 5), {}, 10},
      {"failed: its line", delta("bob", 9, 5), {"KESTRUM_SERVER_LINK_POINTS_DEGRADED\n"}, 10},
      {"an overflow", delta("carol", 1, kMax),
       {"KESTRUM_POINTS_DEGRADED error_id=unsent-delta\n", "KESTRUM_SERVER_LINK_POINTS_DEGRADED\n"}, 10},
      {"no link takes it: applied here, below any floor", delta("carol", 1, -15), {}, -5},
      {"an account that is not registered takes nothing", delta("gone", 2, 4), {}, -5},
      {"an account without points takes nothing", delta("nopoints", 3, 4), {}, -5},
      {"no account at all", delta("nobody", 8, 4), {}, -5},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, so the lines of one case cannot satisfy or spoil the next.
    testing::CapturedLines captured;
    links->calls.clear();
    ASSERT_TRUE(sender->send(c.change));
    // Runs what is ready without waiting for more. The task handles the one queued delta and goes
    // back to waiting on the queue, which stays open for the next case.
    io.poll();
    EXPECT_EQ(links->calls, std::vector<std::string>{fmt::format("delta {} {} 0", c.change.username,
                                                                 c.change.delta)});
    EXPECT_EQ(captured.lines, c.lines);
    EXPECT_EQ(balance(1), c.alice_after);
  }
  EXPECT_EQ(balance(2), 10) << "the unregistered account kept its balance";
}

TEST_F(LinkPointEventsTest, WithoutADatabaseADeltaNoLinkTakesIsReported) {
  start(false);
  testing::CapturedLines captured;
  ASSERT_TRUE(sender->send(delta("alice", 1, 5)));
  io.poll();
  // The same two lines as for an overflow: in both cases neither the links nor the database took
  // the delta.
  EXPECT_EQ(captured.lines, (std::vector<std::string>{"KESTRUM_POINTS_DEGRADED error_id=unsent-delta\n",
                                                      "KESTRUM_SERVER_LINK_POINTS_DEGRADED\n"}));
  EXPECT_EQ(balance(1), 10);
}

TEST_F(LinkPointEventsTest, NoticesAreCarriedInOrderAndTheTaskEndsWithTheLinks) {
  start();
  links->outcomes = {{"alice", PointDeltaForward::Sent}};
  // All three are queued before the task runs, so the recorded order is the order in which it
  // takes them. Balance notices and deltas share one queue and cannot overtake each other.
  ASSERT_TRUE(sender->send(PointBalanceChanged{"bob"}));
  ASSERT_TRUE(sender->send(delta("alice", 1, 2)));
  ASSERT_TRUE(sender->send(PointBalanceChanged{"carol"}));
  io.poll();
  EXPECT_EQ(links->calls, (std::vector<std::string>{"balance bob", "delta alice 2 0", "balance carol"}));

  // The links go: the next notice ends the task, and what is queued behind it is dropped.
  std::weak_ptr<ScriptedLinks> watched = links;
  const std::vector<std::string> seen = links->calls;
  // Drops the last strong reference; the assertion after it proves that the waiting task holds
  // none.
  links.reset();
  ASSERT_TRUE(watched.expired()) << "the task does not keep the links alive";
  // Both sends still succeed, because the task notices the missing links only when it handles a
  // notice. The delta queued second would have been applied to alice had it been read, so her
  // unchanged 10 shows it was dropped.
  ASSERT_TRUE(sender->send(PointBalanceChanged{"dan"}));
  ASSERT_TRUE(sender->send(delta("alice", 1, 2)));
  io.poll();
  EXPECT_FALSE(sender->send(PointBalanceChanged{"erin"})) << "the queue is closed";
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(balance(1), 10);
}

TEST_F(LinkPointEventsTest, TheTaskEndsWhenTheQueueCloses) {
  start();
  sender->close();
  io.poll();
  // A task still waiting for a notice would count as work and keep the context from stopping.
  EXPECT_TRUE(io.stopped());
}

} // namespace
} // namespace kestrum::testing

// The coordinator of a search that other servers or guild peers answer too, under a fake
// contributor and clock.

#include "linked_share_query/local_search_coordinator.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "protocol/frames/frame.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

// A peer set that either stays silent or answers each search with its results (after
// the dispatch returned, as a link would).
class FakeContributor final : public SearchContributor {
public:
  FakeContributor(boost::asio::io_context& io, std::shared_ptr<PendingSearchTable> table)
      : io_(io), table_(std::move(table)) {}

  bool reach = true;
  std::vector<std::uint64_t> peers = {7};
  std::optional<std::vector<std::string>> answers; // none: silent
  bool requester_logs_out = false; // right after the dispatch, before any answer
  std::vector<ForwardedSearch> dispatched;
  std::vector<std::uint64_t> cancelled;

  bool reachable() const override { return reach; }
  std::vector<std::uint64_t> dispatch(const ForwardedSearch& search) override {
    dispatched.push_back(search);
    if (requester_logs_out) {
      boost::asio::post(io_, [this, search] { EXPECT_TRUE(table_->end_requester(search.key)); });
    }
    if (answers) {
      boost::asio::post(io_, [this, search] {
        for (const std::string& payload : *answers) {
          (void)table_->push_result(search.key, search.sequence, {search.contributor, peers[0]},
                                    protocol::encode_frame(201, payload, 2048).value());
        }
        table_->end_peer(search.key, search.sequence, {search.contributor, peers[0]});
      });
    }
    return peers;
  }
  void cancel(const ForwardedSearch&, const std::vector<std::uint64_t>& ids) override {
    cancelled.insert(cancelled.end(), ids.begin(), ids.end());
  }

private:
  boost::asio::io_context& io_;
  std::shared_ptr<PendingSearchTable> table_;
};

// Time stands still; a wait ends with a ring, or, when nothing can ring any more, at the
// deadline (which it records).
class FakeSearchClock final : public SearchClock {
public:
  bool answers_coming = false;
  std::optional<std::chrono::seconds> waited_until;
  Clock::time_point now() const override { return Clock::time_point(std::chrono::hours(5)); }
  boost::asio::awaitable<bool> wait(WakeBell& bell, Clock::time_point deadline) override {
    if (bell.take_pending()) {
      co_return true;
    }
    if (answers_coming) {
      co_await bell.wait();
      co_return true;
    }
    waited_until = std::chrono::duration_cast<std::chrono::seconds>(deadline - now());
    co_return false;
  }
};

struct CoordinatorBench {
  boost::asio::io_context io;
  RegistryHarness sessions;
  SessionHandle requester = sessions.login({.name = "ann"});
  std::shared_ptr<PendingSearchTable> table = std::make_shared<PendingSearchTable>();
  std::shared_ptr<FakeContributor> contributor = std::make_shared<FakeContributor>(io, table);
  std::shared_ptr<FakeSearchClock> clock = std::make_shared<FakeSearchClock>();
  std::uint64_t remote_limit = std::numeric_limits<std::uint64_t>::max();

  // Runs a search whose local part sends `local` results, `per_item` back to back in
  // one queue item as the worker batches them, and its worker's 202.
  std::vector<DecodedFrame> run(std::size_t local, std::uint64_t limit, std::size_t per_item = 1) {
    const PendingSearchKey key{"ann", requester};
    const std::uint64_t sequence = table->next_sequence();
    auto bell = std::make_shared<WakeBell>(io.get_executor());
    EXPECT_TRUE(table->insert(key, sequence, [bell] { bell->ring(); }));
    std::vector<protocol::SharedBytes> local_frames;
    std::string item;
    for (std::size_t i = 0; i < local; ++i) {
      item += frame_bytes(201, "local " + std::to_string(i));
      if ((i + 1) % per_item == 0 || i + 1 == local) {
        local_frames.push_back(protocol::SharedBytes::copy_of(std::exchange(item, {})));
      }
    }
    local_frames.push_back(protocol::encode_frame(202, "", 2048).value());
    FrameStream client = FrameStream::create(io.get_executor(), 64);
    LocalSearchCoordination start{
        .table = table,
        .search = ForwardedSearch{key, sequence, "Ann", "FILENAME CONTAINS \"x\"", limit, 0},
        .local = FrameStream::finished(io.get_executor(), std::move(local_frames)),
        .client = std::move(client.sender),
        .registry = sessions.registry,
        .contributors = {contributor},
        .bell = bell,
        .clock = clock,
        .max_payload = 2048,
        .remote_limit = remote_limit,
    };
    run_coro(io, [&] { return run_local_search_coordinator(std::move(start)); });
    std::vector<DecodedFrame> answer;
    run_coro(io, [&]() -> boost::asio::awaitable<void> {
      for (;;) {
        std::optional<protocol::SharedBytes> frame = co_await client.receiver.next();
        if (!frame) {
          co_return;
        }
        std::string_view packed = frame->view();
        while (const auto one = protocol::next_packed_frame(packed)) {
          answer.push_back(DecodedFrame{one->message_type, std::string(one->payload)});
        }
      }
    });
    EXPECT_FALSE(table->contains(key)); // every search leaves the table
    return answer;
  }
};

const DecodedFrame kSearchEnd{202, ""};

TEST(LocalSearchCoordinator, AFullLocalAnswerIsNotForwarded) {
  CoordinatorBench b;
  EXPECT_EQ(b.run(2, 2), (std::vector<DecodedFrame>{{201, "local 0"}, {201, "local 1"}, kSearchEnd}));
  EXPECT_TRUE(b.contributor->dispatched.empty());
  // Every result of a batched item counts.
  CoordinatorBench packed;
  EXPECT_EQ(packed.run(2, 2, 2), (std::vector<DecodedFrame>{{201, "local 0"}, {201, "local 1"}, kSearchEnd}));
  EXPECT_TRUE(packed.contributor->dispatched.empty());
}

TEST(LocalSearchCoordinator, WithNobodyToAskTheEndFollowsTheLocalResults) {
  CoordinatorBench b;
  b.contributor->reach = false;
  EXPECT_EQ(b.run(1, 10), (std::vector<DecodedFrame>{{201, "local 0"}, kSearchEnd}));
  EXPECT_TRUE(b.contributor->dispatched.empty());
  // A contributor that takes the search but names no peer ends it the same way.
  CoordinatorBench c;
  c.contributor->peers.clear();
  EXPECT_EQ(c.run(1, 10), (std::vector<DecodedFrame>{{201, "local 0"}, kSearchEnd}));
  EXPECT_EQ(c.contributor->dispatched.size(), 1U);
}

TEST(LocalSearchCoordinator, ASilentPeerHoldsTheSearchForNinetySecondsThenIsCancelled) {
  CoordinatorBench b;
  EXPECT_EQ(b.run(1, 10), (std::vector<DecodedFrame>{{201, "local 0"}, kSearchEnd}));
  ASSERT_EQ(b.contributor->dispatched.size(), 1U);
  EXPECT_EQ(b.contributor->dispatched[0].result_limit, 9U); // the local result counts
  EXPECT_EQ(b.clock->waited_until, std::chrono::seconds(90));
  EXPECT_EQ(b.contributor->cancelled, (std::vector<std::uint64_t>{7}));
}

TEST(LocalSearchCoordinator, RemoteResultsFollowTheLocalOnesWithinTheBudgetAndOneEnd) {
  CoordinatorBench b;
  b.clock->answers_coming = true;
  b.contributor->answers = std::vector<std::string>{"remote 0", "remote 1", "remote 2"};
  EXPECT_EQ(b.run(1, 3), (std::vector<DecodedFrame>{{201, "local 0"}, {201, "remote 0"},
                                                    {201, "remote 1"}, kSearchEnd}));
  EXPECT_TRUE(b.contributor->cancelled.empty());
}

// The remote limit bounds what the peers add, whatever the client's limit leaves; the
// local results are not counted against it.
TEST(LocalSearchCoordinator, TheRemoteLimitCapsWhatThePeersAdd) {
  CoordinatorBench b;
  b.clock->answers_coming = true;
  b.remote_limit = 2;
  b.contributor->answers = std::vector<std::string>{"remote 0", "remote 1", "remote 2"};
  EXPECT_EQ(b.run(3, 10), (std::vector<DecodedFrame>{{201, "local 0"},
                                                     {201, "local 1"},
                                                     {201, "local 2"},
                                                     {201, "remote 0"},
                                                     {201, "remote 1"},
                                                     kSearchEnd}));
  ASSERT_EQ(b.contributor->dispatched.size(), 1U);
  EXPECT_EQ(b.contributor->dispatched[0].result_limit, 2U); // not the 7 the client's limit leaves
}

TEST(LocalSearchCoordinator, ARequesterWhoLeftGetsNothingAndNothingIsForwarded) {
  CoordinatorBench b;
  ASSERT_TRUE(b.sessions.reg().end_session(b.requester, false).value_or(false));
  EXPECT_EQ(b.run(2, 10), std::vector<DecodedFrame>{});
  EXPECT_TRUE(b.contributor->dispatched.empty());
}

// A requester whose terminal logs out while peers still answer: the search ends at
// once, whatever the peers send later is not passed on, and the peers still owing are
// cancelled.
TEST(LocalSearchCoordinator, ALogoutDuringTheRemotePhaseEndsTheSearch) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> answers;
    std::vector<std::uint64_t> cancelled;
  };
  const Case cases[] = {
      {"a silent peer is cancelled", std::nullopt, {7}},
      {"a peer answering later is not passed on", std::vector<std::string>{"remote 0"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoordinatorBench b;
    b.clock->answers_coming = true;
    b.contributor->requester_logs_out = true;
    b.contributor->answers = c.answers;
    EXPECT_EQ(b.run(1, 10), (std::vector<DecodedFrame>{{201, "local 0"}, kSearchEnd}));
    EXPECT_EQ(b.contributor->cancelled, c.cancelled);
    EXPECT_FALSE(b.clock->waited_until.has_value()); // never held until the deadline
  }
}

// What the table does with a search whose requester left.
TEST(PendingSearchTable, ASearchWhoseRequesterLeftTakesNothingMore) {
  RegistryHarness sessions;
  const PendingSearchKey key{"ann", sessions.login({.name = "ann"})};
  PendingSearchTable table;
  EXPECT_FALSE(table.end_requester(key)); // nothing pending
  int rings = 0;
  const std::uint64_t sequence = table.next_sequence();
  ASSERT_TRUE(table.insert(key, sequence, [&rings] { ++rings; }));
  ASSERT_TRUE(table.mark_dispatched(key, sequence, {{0, 7}}, 10));
  ASSERT_TRUE(table.push_result(key, sequence, {0, 7}, protocol::encode_frame(201, "a", 2048).value()));
  EXPECT_EQ(rings, 1);

  EXPECT_TRUE(table.end_requester(key));
  EXPECT_EQ(rings, 2);
  EXPECT_TRUE(table.requester_left(key, sequence));
  EXPECT_FALSE(table.requester_left(key, sequence + 1));
  EXPECT_TRUE(table.take_results(key, sequence).empty()); // the waiting result was dropped
  EXPECT_FALSE(table.push_result(key, sequence, {0, 7}, protocol::encode_frame(201, "b", 2048).value()));
  EXPECT_FALSE(table.mark_dispatched(key, sequence, {{0, 8}}, 10));
  EXPECT_EQ(table.remove(key, sequence), (std::set<SearchPeer>{{0, 7}})); // still owed: cancelled
}

} // namespace
} // namespace kestrum::testing

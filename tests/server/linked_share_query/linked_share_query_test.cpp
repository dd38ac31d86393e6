// Which searches the linked share queries take, and the answer of a second search while
// one is pending.

#include "linked_share_query/linked_share_query.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "protocol/frames/frame.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"

namespace kestrum::testing {
namespace {

class ReachableContributor final : public SearchContributor {
public:
  bool reach = true;
  std::vector<std::uint64_t> limits; // of the searches dispatched
  bool reachable() const override { return reach; }
  std::vector<std::uint64_t> dispatch(const ForwardedSearch& search) override {
    limits.push_back(search.result_limit);
    return {};
  }
  void cancel(const ForwardedSearch&, const std::vector<std::uint64_t>&) override {}
};

struct InterceptBench {
  boost::asio::io_context io;
  std::shared_ptr<ReachableContributor> contributor = std::make_shared<ReachableContributor>();
  std::vector<std::string> spawned;
  int local_starts = 0;
  bool worker_started = true;
  bool run_spawned = false; // run the coordinators it spawns
  std::unique_ptr<LinkedShareQuery> query;

  bool remote_search = true; // the remote-search switch, read at each search

  explicit InterceptBench(std::uint64_t remote_results = 1000) {
    LinkedShareQueryParts parts;
    parts.contributors = {contributor};
    parts.max_payload = 2048;
    parts.limits = [this, remote_results] {
      return ForwardedSearchLimits{
          .default_results = 100, .remote_results = remote_results, .remote_search = remote_search};
    };
    parts.spawn = [this](std::string_view name, auto task) {
      spawned.emplace_back(name);
      if (run_spawned) {
        boost::asio::co_spawn(io, task(io.get_executor()), boost::asio::detached);
      }
      return true;
    };
    query = std::make_unique<LinkedShareQuery>(std::move(parts));
  }

  // None: not taken; else the frames of the answer.
  std::optional<std::vector<DecodedFrame>> offer(protocol::ShareMessage message,
                                                 ShareReplyRoute route = nullptr) {
    InterceptedShareRequest request;
    request.route = std::move(route);
    request.session = SessionHandle{SessionId{}, 3};
    request.requester.name = "Ann";
    request.frame = protocol::Frame{200, protocol::SharedBytes::freeze("FILENAME CONTAINS \"x\"")};
    request.message = std::move(message);
    request.utf8 = true;
    request.start_local = [this]() -> boost::asio::awaitable<LocalShareStart> {
      ++local_starts;
      const auto executor = co_await boost::asio::this_coro::executor;
      co_return LocalShareStart{
          FrameStream::finished(executor, {protocol::encode_frame(202, "", 2048).value()}),
          worker_started};
    };
    InterceptedShareAnswer answer = run_coro(io, [&] { return query->intercept(std::move(request)); });
    if (!answer) {
      return std::nullopt;
    }
    std::vector<DecodedFrame> frames;
    run_coro(io, [&]() -> boost::asio::awaitable<void> {
      for (;;) {
        std::optional<protocol::SharedBytes> frame = co_await answer->next();
        if (!frame) {
          co_return;
        }
        frames.push_back(decode_frame(*frame));
      }
    });
    return frames;
  }
};

protocol::ShareMessage search_of(std::vector<protocol::SearchClause> clauses) {
  return protocol::ShareMessage{protocol::ShareMessage::Search{std::move(clauses)}};
}

const protocol::SearchClause kWord{protocol::SearchClauseKind::FilenameContains,
                                   protocol::SearchComparison::Unspecified, 0, "x"};

TEST(LinkedShareQuery, OnlyASearchSomebodyElseCanAnswerIsTaken) {
  {
    InterceptBench b;
    b.contributor->reach = false; // no link, no guild peer
    EXPECT_EQ(b.offer(search_of({kWord})), std::nullopt);
  }
  {
    InterceptBench b;
    const protocol::SearchClause local_only{protocol::SearchClauseKind::LocalOnly,
                                            protocol::SearchComparison::Unspecified, 0, ""};
    EXPECT_EQ(b.offer(search_of({kWord, local_only})), std::nullopt);
    EXPECT_EQ(b.offer(protocol::ShareMessage{protocol::ShareMessage::Browse{"bob"}}), std::nullopt);
    EXPECT_EQ(b.local_starts, 0);
  }
}

TEST(LinkedShareQuery, ATakenSearchRunsItsCoordinatorAndASecondOneIsRefused) {
  InterceptBench b;
  // The first search is registered and its coordinator spawned (the fake never runs it).
  ASSERT_TRUE(b.offer(search_of({kWord})).has_value());
  EXPECT_EQ(b.spawned, (std::vector<std::string>{"search-coordinator"}));
  EXPECT_EQ(b.offer(search_of({kWord})),
            (std::vector<DecodedFrame>{{404, "search failed: too many pending searches"}, {202, ""}}));
  // Typed in a channel, the refusal answers there.
  EXPECT_EQ(b.offer(search_of({kWord}),
                    std::make_shared<const NoticeTarget>(ChannelNoticeTarget{"#g"})),
            (std::vector<DecodedFrame>{{403, "#g Server search failed: too many pending searches"},
                                       {202, ""}}));
  EXPECT_EQ(b.local_starts, 1);
}

// With remote search switched off a search gets the local answer alone: nothing is
// registered or sent to the other servers, so a second search is not refused; switched on
// again, the next search is forwarded.
TEST(LinkedShareQuery, RemoteSearchSwitchedOffLeavesTheLocalAnswerAlone) {
  InterceptBench b;
  b.remote_search = false;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(b.offer(search_of({kWord})), (std::vector<DecodedFrame>{{202, ""}}));
  }
  EXPECT_TRUE(b.spawned.empty());
  EXPECT_EQ(b.local_starts, 2);
  b.remote_search = true;
  ASSERT_TRUE(b.offer(search_of({kWord})).has_value());
  EXPECT_EQ(b.spawned, (std::vector<std::string>{"search-coordinator"}));
}

// The other servers may add what the client's limit leaves, and never more than the
// operator's remote search limit.
TEST(LinkedShareQuery, TheForwardedLimitIsMaxResultsCappedByTheDefaultAndRemoteLimits) {
  struct Case {
    std::optional<std::uint64_t> max_results;
    std::uint64_t remote_results;
    std::uint64_t forwarded; // against a default of 100
  };
  for (const Case& c : {Case{5, 1000, 5}, Case{500, 1000, 100}, Case{std::nullopt, 1000, 100},
                        Case{std::nullopt, 30, 30}, Case{5, 3, 3}}) {
    SCOPED_TRACE(c.remote_results);
    InterceptBench b(c.remote_results);
    b.run_spawned = true;
    std::vector<protocol::SearchClause> clauses{kWord};
    if (c.max_results) {
      clauses.push_back({protocol::SearchClauseKind::MaxResults, protocol::SearchComparison::Unspecified,
                         *c.max_results, ""});
    }
    ASSERT_TRUE(b.offer(search_of(clauses)).has_value());
    EXPECT_EQ(b.contributor->limits, std::vector<std::uint64_t>{c.forwarded});
  }
}

TEST(LinkedShareQuery, ALocalStartThatRanNoWorkerAnswersAlone) {
  InterceptBench b;
  b.worker_started = false;
  EXPECT_EQ(b.offer(search_of({kWord})), (std::vector<DecodedFrame>{{202, ""}}));
  EXPECT_TRUE(b.spawned.empty());
  EXPECT_FALSE(b.query->table()->contains(PendingSearchKey{"ann", SessionHandle{SessionId{}, 3}}));
}

} // namespace
} // namespace kestrum::testing

// The operators' notice of a refused unregistered login as the link ports pass it on: a
// category-0 operator notice (8015) to every link, refused before any link work when
// its payload would exceed the caller's limit, and nothing at all once the runtime is
// gone. The answer is the number of direct links the notice was queued for; no case
// writes a line.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "links/lifecycle_queue.hpp"
#include "links/publish/session_link_ports.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

using UnregisteredWallopForwarderTest = testing::LinkRuntimeFixture;

TEST_F(UnregisteredWallopForwarderTest, TheNoticeGoesOutOnlyWhenItFitsTheCallersLimit) {
  auto outbox = link("peer", 20, LinkSessionState::Synchronized);
  auto ports = std::make_shared<SessionLinkPorts>(runtime);
  const std::string notice = "unregistered login refused for ann"; // 34 bytes
  struct Case {
    std::size_t limit;
    std::uint64_t reached;
    std::vector<std::string> received;
  };
  const std::vector<Case> cases{
      {40, 1, {"8015:404 0 " + notice}}, // "404 0 " and the notice: exactly 40 bytes
      {39, 0, {}},
      {10, 0, {}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const std::uint64_t reached =
        testing::run_coro(io, [&] { return ports->forward_unregistered_login_wallop(notice, c.limit); });
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(testing::runtime_test_received(*outbox), c.received);
  }
  EXPECT_TRUE(lines.empty()) << "a notice that does not fit is dropped without a report";

  runtime.reset();
  EXPECT_EQ(testing::run_coro(io, [&] { return ports->forward_unregistered_login_wallop(notice, 40); }), 0U);
  EXPECT_TRUE(lines.empty()) << "a gone runtime is as no link layer";
}

// The count is of the direct links that took the notice: one still in its login or sync
// holds it for later and counts, a closed one does not, and nobody at all is 0.
TEST_F(UnregisteredWallopForwarderTest, TheAnswerCountsTheDirectLinksThatTookTheNotice) {
  auto ports = std::make_shared<SessionLinkPorts>(runtime);
  const std::string notice = "refused";
  EXPECT_EQ(testing::run_coro(io, [&] { return ports->forward_unregistered_login_wallop(notice, 2048); }), 0U)
      << "no link: nobody reached";

  auto up = link("up", 20, LinkSessionState::Synchronized);
  auto syncing = link("syncing", 21, LinkSessionState::Syncing);
  auto closed = link("closed", 22, LinkSessionState::Handshaking);
  ASSERT_TRUE(runtime->registry().lock()->abort_link("closed", 1));
  EXPECT_EQ(testing::run_coro(io, [&] { return ports->forward_unregistered_login_wallop(notice, 2048); }), 2U);
  EXPECT_EQ(testing::runtime_test_received(*up), (std::vector<std::string>{"8015:404 0 refused"}));
  EXPECT_TRUE(testing::runtime_test_received(*closed).empty());
  EXPECT_TRUE(lines.empty());
}

// Within the caller's limit but over the links' own frame limit once enveloped: nothing
// is queued anywhere and the answer is 0.
TEST_F(UnregisteredWallopForwarderTest, ANoticeWhoseEnvelopeDoesNotFitReachesNobody) {
  runtime = make_runtime(testing::runtime_test_identity(), 64);
  auto outbox = link("peer", 20, LinkSessionState::Synchronized);
  auto ports = std::make_shared<SessionLinkPorts>(runtime);
  const std::string notice(56, 'n'); // "404 0 " and 56 bytes: 62, but the 8003 adds its head
  EXPECT_EQ(testing::run_coro(io, [&] { return ports->forward_unregistered_login_wallop(notice, 2048); }), 0U);
  EXPECT_TRUE(testing::runtime_test_received(*outbox).empty());
  EXPECT_TRUE(lines.empty());
}

// Without a local link identity (the fallback runtime) nothing is relayed.
TEST_F(UnregisteredWallopForwarderTest, WithoutALinkIdentityNothingIsRelayed) {
  runtime = make_runtime(std::nullopt);
  auto ports = std::make_shared<SessionLinkPorts>(runtime);
  EXPECT_EQ(testing::run_coro(io, [&] { return ports->forward_unregistered_login_wallop("refused", 2048); }), 0U);
  EXPECT_TRUE(lines.empty());
}

// Once the lifecycle relay runs, the notice is one of its jobs: it leaves in queue order,
// and the caller's answer is the count of the job the relay ran.
TEST_F(UnregisteredWallopForwarderTest, TheNoticeWaitsItsTurnInTheLifecycleQueue) {
  auto outbox = link("peer", 20, LinkSessionState::Synchronized);
  auto ports = std::make_shared<SessionLinkPorts>(runtime);
  auto [producer, receiver] = make_lifecycle_queue(io.get_executor(), 4);
  runtime->register_lifecycle_producer(producer);
  std::optional<std::uint64_t> reached;
  auto caller = [](std::shared_ptr<SessionLinkPorts> on,
                   std::optional<std::uint64_t>& out) -> boost::asio::awaitable<void> {
    out = co_await on->forward_unregistered_login_wallop("refused", 2048);
  };
  boost::asio::co_spawn(io, caller(ports, reached), boost::asio::detached);
  io.poll();
  EXPECT_FALSE(reached.has_value());
  EXPECT_TRUE(testing::runtime_test_received(*outbox).empty()) << "queued, not yet run";

  std::optional<LifecycleItem> item = receiver.try_pop();
  ASSERT_TRUE(item && std::holds_alternative<LifecycleJob>(*item));
  boost::asio::co_spawn(io, std::move(std::get<LifecycleJob>(*item).run), boost::asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(reached, std::optional<std::uint64_t>(1));
  EXPECT_EQ(testing::runtime_test_received(*outbox), (std::vector<std::string>{"8015:404 0 refused"}));
  runtime->release_lifecycle_producer();
}

} // namespace
} // namespace kestrum

// The link runtime's answers for a local user's linked search: the query's broadcast from
// this server's own id with the servers it goes towards, nothing without a link identity,
// and the reachability of a server that has not answered yet.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/runtime/linked_share_query_steps.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"

namespace kestrum::testing {
namespace {

using namespace std::chrono_literals;

LinkFrame query_frame() {
  return LinkFrame{200, protocol::SharedBytes::copy_of("ann FILENAME CONTAINS \"song\"")};
}

class LinkedShareQuerySteps : public LinkRuntimeFixture {};

TEST_F(LinkedShareQuerySteps, TheQueryLeavesUnderThisServersIdForEveryServerKnown) {
  const std::shared_ptr<LinkOutbox> b = link("b.example", 20, LinkSessionState::Synchronized, 3);
  {
    // The block ends the guard's lock on the registry before the broadcast is asked for.
    auto guard = runtime->registry().lock();
    ASSERT_TRUE(guard->topology().add_remote_server("b.example", 33, "c.example"));
  }
  std::optional<LinkQueryBroadcast> broadcast = broadcast_linked_share_query(*runtime, query_frame());
  ASSERT_TRUE(broadcast);
  // Server 33 has no link of its own: it is listed with generation 3 from b.example's link, which
  // carries it.
  EXPECT_EQ(broadcast->servers, (std::vector<LinkQueryServer>{{20, 3}, {33, 3}}));
  // Two servers but one frame, since both are reached over the same link.
  ASSERT_EQ(broadcast->deliveries.size(), 1U);
  auto routed = protocol::decode_routed_frame(broadcast->deliveries.front().frame, 2048);
  ASSERT_TRUE(routed.is_parsed());
  EXPECT_EQ(routed.value().route, 7) << "this server's own id as the origin";
  EXPECT_TRUE(b->take().empty()) << "the caller sends it";
}

TEST_F(LinkedShareQuerySteps, WithoutALinkIdentityNothingGoesOut) {
  // Replaced before link(), which opens its session in whatever runtime the fixture holds at that
  // moment. The link is synchronized, so a missing link cannot be why nothing goes out.
  runtime = make_runtime(std::nullopt);
  const std::shared_ptr<LinkOutbox> b = link("b.example", 20, LinkSessionState::Synchronized);
  EXPECT_FALSE(broadcast_linked_share_query(*runtime, query_frame()));
  EXPECT_TRUE(b->take().empty());
}

TEST_F(LinkedShareQuerySteps, AServerOfAWriterlessLinkStopsCountingAMinuteAfterTheSync) {
  const std::shared_ptr<LinkOutbox> b = link("b.example", 20, LinkSessionState::Synchronized);
  // Read after the sync was committed, so adding kLinkQuerySettle reaches the end of the settling
  // time counted from the sync.
  const auto after = std::chrono::steady_clock::now();
  // While the outbox is open, even an hour makes no difference. Id 21 was never announced, so it
  // is unreachable from the start.
  EXPECT_TRUE(check_linked_server_reachable(*runtime, 20, after + 1h));
  EXPECT_FALSE(check_linked_server_reachable(*runtime, 21, after));
  // With the outbox closed, only the time since the sync still counts: the first check falls
  // within the settling time, the second at its end.
  b->close();
  EXPECT_TRUE(check_linked_server_reachable(*runtime, 20, after));
  EXPECT_FALSE(check_linked_server_reachable(*runtime, 20, after + kLinkQuerySettle));
}

} // namespace
} // namespace kestrum::testing

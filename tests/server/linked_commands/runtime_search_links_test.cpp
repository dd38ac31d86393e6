// The search desk over the link runtime itself: a local client's search is awaited from
// every server the registry knows behind the links it went over (one two links away
// under its own id), those servers stop counting when their link goes, and an answer
// passed on for a farther server reaches the source in an 8007 naming it.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linked_commands/link_search_desk.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"

namespace kestrum::testing {
namespace {

class RuntimeSearchLinksTest : public LinkRuntimeFixture {
protected:
  RuntimeSearchLinksTest() {
    auto guard = runtime->registry().lock();
    EXPECT_TRUE(guard->topology().add_remote_server("b.example", 33, "c.example"));
  }

  std::shared_ptr<LinkOutbox> b = link("b.example", 20, LinkSessionState::Synchronized, 3);
  std::shared_ptr<LinkOutbox> d = link("d.example", 40, LinkSessionState::Synchronized, 5);
  std::shared_ptr<RuntimeSearchLinks> links = std::make_shared<RuntimeSearchLinks>(runtime);
  std::shared_ptr<PendingSearchTable> table = std::make_shared<PendingSearchTable>();
  std::shared_ptr<LinkSearchDesk> desk = make_desk(links);

  std::shared_ptr<LinkSearchDesk> make_desk(std::shared_ptr<SearchLinkPort> port) const {
    LinkSearchDeskParts parts;
    parts.links = std::move(port);
    parts.table = table;
    return std::make_shared<LinkSearchDesk>(std::move(parts));
  }

  ForwardedSearch search() const {
    ForwardedSearch forwarded;
    forwarded.key = PendingSearchKey{"ann", SessionHandle{}};
    forwarded.sequence = 1;
    forwarded.requester = "ann";
    forwarded.query = "FILENAME CONTAINS \"song\"";
    forwarded.result_limit = 10;
    return forwarded;
  }
};

TEST_F(RuntimeSearchLinksTest, ASearchIsAwaitedFromEveryServerItWentTowards) {
  std::vector<std::uint64_t> peers = desk->dispatch(search());
  std::ranges::sort(peers);
  EXPECT_EQ(peers, (std::vector<std::uint64_t>{search_peer_id(20, 3), search_peer_id(33, 3), search_peer_id(40, 5)}));
  for (const auto& outbox : {b, d}) {
    EXPECT_EQ(runtime_test_received(*outbox), (std::vector<std::string>{"200:ann FILENAME CONTAINS \"song\""}));
  }
  EXPECT_TRUE(desk->lost(peers).empty());

  {
    // b's link is removed: b and c behind it can no longer answer; d still can.
    auto guard = runtime->registry().lock();
    const std::uint64_t token = guard.token();
    const std::vector<PreparedDisconnect> removal{{"b.example", 3}};
    ASSERT_TRUE(apply_server_removals(std::move(guard), token, removal));
  }
  std::vector<std::uint64_t> gone = desk->lost(peers);
  std::ranges::sort(gone);
  EXPECT_EQ(gone, (std::vector<std::uint64_t>{search_peer_id(20, 3), search_peer_id(33, 3)}));
}

TEST_F(RuntimeSearchLinksTest, WithoutALinkIdentityNoServerIsAwaited) {
  runtime = make_runtime(std::nullopt);
  b = link("b.example", 20, LinkSessionState::Synchronized, 3);
  desk = make_desk(std::make_shared<RuntimeSearchLinks>(runtime));
  EXPECT_TRUE(desk->dispatch(search()).empty());
  EXPECT_TRUE(b->take().empty());
}

TEST_F(RuntimeSearchLinksTest, AFartherServersAnswerGoesToTheSourceUnderItsId) {
  ASSERT_TRUE(
      links->send_as(LinkRef{20, 3}, 33, LinkFrame{8019, protocol::SharedBytes::copy_of("ann")}));
  EXPECT_FALSE(
      links->send_as(LinkRef{20, 4}, 33, LinkFrame{8019, protocol::SharedBytes::copy_of("ann")}));
  const std::vector<LinkOutboxItem> items = b->take();
  ASSERT_EQ(items.size(), 1U);
  auto relayed = protocol::decode_relayed_frame(items.front().frame, 2048);
  ASSERT_TRUE(relayed.is_parsed());
  EXPECT_EQ(relayed.value().second, 33);
  EXPECT_EQ(relayed.value().inner.payload.view(), "ann");
}

} // namespace
} // namespace kestrum::testing

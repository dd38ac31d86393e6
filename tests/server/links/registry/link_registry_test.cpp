// Reservations, session states and removals of the link registry.

#include "links/registry/link_registry.hpp"

#include <gtest/gtest.h>

#include "server/links/registry/link_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::link_frame;
using testing::LinkRegistryFixture;
using State = LinkSessionState;

InboundLinkLogin login_of(std::string name, std::uint64_t generation, std::int32_t peer_id,
                          std::vector<std::int32_t> ids = {}) {
  return InboundLinkLogin{std::move(name), generation, peer_id, std::move(ids), {}};
}

TEST(LinkRegistry, CrossedDialsLeaveOneLinkAndAFailedLoginGivesTheDialBack) {
  struct Case {
    const char* name;
    std::int32_t peer_id;
    std::vector<std::int32_t> announced;
    bool accepted;
  };
  // This server's own id is 5; it is dialling "peer" (generation 1) when the peer's
  // authenticated login arrives (generation 2).
  const std::vector<Case> cases = {
      {"the smaller id yields its dial", 9, {}, true},
      {"the greater id keeps its dial", 3, {}, false},
      {"a failed check puts the dial back", 9, {77, 5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRegistryFixture fixture(5);
    auto guard = fixture.shared.lock();
    guard->topology().add_neighbour("peer");
    ASSERT_TRUE(guard->reserve_outbound("peer", 1));
    EXPECT_EQ(guard->reserve_inbound(login_of("peer", 2, c.peer_id, c.announced)), c.accepted);
    const LinkReservation* kept = guard->reservation("peer");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->inbound, c.accepted);
    EXPECT_EQ(kept->generation, c.accepted ? 2U : 1U);
  }
}

TEST(LinkRegistry, ASecondInboundLoginIsRefusedAndLeavesTheFirst) {
  LinkRegistryFixture fixture(5);
  auto guard = fixture.shared.lock();
  guard->topology().add_neighbour("peer");
  ASSERT_TRUE(guard->reserve_inbound(login_of("peer", 1, 9)));
  EXPECT_FALSE(guard->reserve_inbound(login_of("peer", 2, 9)));
  EXPECT_FALSE(guard->reserve_inbound(login_of("peer", 3, 2)));
  ASSERT_NE(guard->reservation("peer"), nullptr);
  EXPECT_EQ(guard->reservation("peer")->generation, 1U);
}

TEST(LinkRegistry, InboundLoginsMustFitTheRoutes) {
  LinkRegistryFixture fixture(5);
  fixture.link("hub", 20, State::Synchronized);
  auto guard = fixture.shared.lock();
  guard->topology().add_neighbour("pinned", 40);
  guard->topology().add_neighbour("other");
  ASSERT_TRUE(guard->topology().add_remote_server("hub", 21, "leaf"));
  EXPECT_FALSE(guard->reserve_inbound(login_of("pinned", 1, 41))); // not its pinned id
  EXPECT_FALSE(guard->reserve_inbound(login_of("other", 1, 20)));  // hub's own id
  EXPECT_FALSE(guard->reserve_inbound(login_of("other", 1, 30, {21}))); // behind hub
  EXPECT_TRUE(guard->reserve_inbound(login_of("pinned", 1, 40, {41, 42})));
}

TEST(LinkRegistry, MayLinkOnlyAFreeNeighbour) {
  LinkRegistryFixture fixture;
  fixture.link("hub", 20, State::Synchronized);
  fixture.link("live", 30, State::Handshaking);
  {
    auto guard = fixture.shared.lock();
    ASSERT_TRUE(guard->topology().add_remote_server("hub", 21, "leaf"));
    guard->topology().add_neighbour("leaf");
    guard->topology().add_neighbour("spare");
    EXPECT_FALSE(guard->may_link("stranger")); // not a neighbour
    EXPECT_FALSE(guard->may_link("leaf"));     // already reached through hub
    EXPECT_FALSE(guard->may_link("live"));     // a live session
    EXPECT_TRUE(guard->may_link("spare"));
    EXPECT_TRUE(guard->reserve_outbound("spare", 7));
    EXPECT_FALSE(guard->may_link("spare")); // reserved
    EXPECT_TRUE(guard->abort_link("live", 1));
    EXPECT_TRUE(guard->may_link("live")); // closed counts as absent
  }
}

TEST(LinkRegistry, StatesMoveOnlyForwardAndOnlyForTheirGeneration) {
  LinkRegistryFixture fixture;
  fixture.link("peer", 20, State::Registered, LinkDialect::Kestrum, 4);
  auto guard = fixture.shared.lock();
  EXPECT_FALSE(guard->begin_sync("peer", 4)); // still registered
  EXPECT_FALSE(guard->begin_handshake("peer", 3));
  EXPECT_TRUE(guard->begin_handshake("peer", 4));
  EXPECT_FALSE(guard->begin_handshake("peer", 4));
  EXPECT_TRUE(guard->begin_sync("peer", 4));
  EXPECT_EQ(guard->direct_server_id("peer", 4), 20);
  EXPECT_FALSE(guard->link_synchronized(20, 4)); // syncing, not yet synchronized
  EXPECT_FALSE(guard->abort_link("peer", 4));    // past the handshake
  EXPECT_EQ(fixture.published["peer"], (std::vector{State::Handshaking, State::Syncing}));
}

// The link query gate: a link's searches and browses are refused until it has been
// synchronized for a minute, and after that while it is marked busy.
TEST(LinkRegistry, TheQueryGateLetsALinkInOnlyAMinuteAfterItsSync) {
  LinkRegistryFixture fixture;
  fixture.link("syncing", 30, State::Syncing, LinkDialect::Kestrum, 3);
  const auto before = std::chrono::steady_clock::now();
  fixture.link("peer", 20, State::Synchronized, LinkDialect::Kestrum, 4);
  const auto after = std::chrono::steady_clock::now();
  auto guard = fixture.shared.lock();
  struct Case {
    const char* what;
    std::int32_t id;
    std::uint64_t generation;
    std::chrono::steady_clock::time_point now;
    bool refused;
  };
  const Case cases[] = {
      {"unknown server", 99, 4, after + kLinkQuerySettle, true},
      {"another generation", 20, 5, after + kLinkQuerySettle, true},
      {"not synchronized", 30, 3, after + kLinkQuerySettle, true},
      {"59 seconds after the sync", 20, 4, before + std::chrono::seconds(59), true},
      {"60 seconds after the sync", 20, 4, after + kLinkQuerySettle, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(guard->query_gate_refuses(c.id, c.generation, c.now), c.refused);
  }
}

TEST(LinkRegistry, ARemovalWithOneStaleItemChangesNothing) {
  LinkRegistryFixture fixture;
  fixture.link("a", 20, State::Synchronized);
  fixture.link("b", 30, State::Synchronized);
  {
    auto guard = fixture.shared.lock();
    const std::uint64_t token = guard.token();
    const std::vector<PreparedDisconnect> stale{{"a", 1}, {"b", 99}};
    EXPECT_FALSE(apply_server_removals(std::move(guard), token, stale));
  }
  EXPECT_EQ(fixture.state_of("a"), State::Synchronized);
  EXPECT_EQ(fixture.state_of("b"), State::Synchronized);
  {
    // Prepared under an earlier hold: refused as a whole.
    const std::uint64_t earlier = fixture.shared.lock().token();
    const std::vector<PreparedDisconnect> both{{"a", 1}, {"b", 1}};
    EXPECT_FALSE(apply_server_removals(fixture.shared.lock(), earlier, both));
  }
  EXPECT_EQ(fixture.state_of("a"), State::Synchronized);
  {
    auto guard = fixture.shared.lock();
    const std::uint64_t token = guard.token();
    const std::vector<PreparedDisconnect> one{{"a", 1}};
    EXPECT_TRUE(apply_server_removals(std::move(guard), token, one));
  }
  EXPECT_EQ(fixture.state_of("a"), State::Closed);
  EXPECT_TRUE(fixture.outboxes["a"]->closed());
  auto guard = fixture.shared.lock();
  EXPECT_EQ(guard->topology().route_of(20), nullptr);
  EXPECT_NE(guard->topology().route_of(30), nullptr);
}

TEST(LinkRegistry, AClosedSessionDropsItsHeldFrames) {
  LinkRegistryFixture fixture;
  fixture.link("peer", 20, State::Handshaking);
  {
    auto guard = fixture.shared.lock();
    guard->send_or_hold("peer", 1, link_frame(404, "one"));
    guard->send_or_hold("peer", 1, link_frame(404, "two"));
    EXPECT_GT(fixture.outboxes["peer"]->counted_bytes(), 0U);
    EXPECT_TRUE(guard->abort_link("peer", 1));
    guard->send_or_hold("peer", 1, link_frame(404, "three"));
  }
  EXPECT_TRUE(fixture.received("peer").empty());
  EXPECT_EQ(fixture.outboxes["peer"]->counted_bytes(), 0U);
  EXPECT_EQ(fixture.published["peer"].back(), State::Closed);
}

} // namespace
} // namespace kestrum

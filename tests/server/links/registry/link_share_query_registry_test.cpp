// The registry's part of a local user's linked search: which servers a share query goes
// towards (and over which link generation), whether a server that has not answered can
// still answer, and the answers of a farther server passed on under its own id.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/links/link_envelope.hpp"
#include "server/links/registry/link_registry_fixture.hpp"

namespace kestrum {
namespace {

using State = LinkSessionState;
using testing::link_frame;
using testing::LinkRegistryFixture;
using namespace std::chrono_literals;

// "route:inner type:inner payload" of each 8003 in `items`.
std::vector<std::string> envelopes(const std::vector<LinkOutboxItem>& items) {
  std::vector<std::string> texts;
  for (const LinkOutboxItem& item : items) {
    auto routed = protocol::decode_routed_frame(item.frame, 2048);
    EXPECT_TRUE(routed.is_parsed());
    if (routed.is_parsed()) {
      texts.push_back(std::to_string(routed.value().route) + ":" +
                      std::to_string(routed.value().inner.message_type) + ":" +
                      std::string(routed.value().inner.payload.view()));
    }
  }
  return texts;
}

// Own id 1; b (20) synchronized with c (33) behind it, d (40) still syncing, e (50) closed
// (its route still known).
class ShareQueryRegistry : public ::testing::Test {
protected:
  ShareQueryRegistry() {
    fixture.link("b", 20, State::Synchronized, LinkDialect::Kestrum, 4);
    fixture.link("d", 40, State::Syncing, LinkDialect::RozuzUdo23, 6);
    fixture.link("e", 50, State::Synchronized, LinkDialect::Kestrum, 8, /*budget=*/1);
    auto guard = fixture.shared.lock();
    EXPECT_TRUE(guard->topology().add_remote_server("b", 33, "c"));
    guard->send_or_hold("e", 8, link_frame(404, "too much for e")); // e's outbox overflows: e closes
    EXPECT_EQ(guard->session("e")->state, State::Closed);
  }

  LinkRegistryFixture fixture;
};

TEST_F(ShareQueryRegistry, AQueryGoesOverEveryLiveLinkAndNamesEveryServerBehindThem) {
  std::optional<LinkQueryBroadcast> broadcast;
  {
    auto guard = fixture.shared.lock();
    broadcast = guard->broadcast_query(1, link_frame(200, "ann FILENAME CONTAINS \"song\""));
  }
  ASSERT_TRUE(broadcast);
  EXPECT_EQ(broadcast->servers, (std::vector<LinkQueryServer>{{20, 4}, {33, 4}, {40, 6}}))
      << "the server two links away is awaited over its neighbour's link; the closed link's is not";
  EXPECT_TRUE(fixture.received("b").empty()) << "prepared, not sent";

  {
    auto guard = fixture.shared.lock();
    for (LinkDelivery& delivery : broadcast->deliveries) {
      guard->send_or_hold(delivery.server_name, delivery.generation, std::move(delivery.frame));
    }
  }
  EXPECT_EQ(envelopes(fixture.outboxes.at("b")->take()),
            (std::vector<std::string>{"1:200:ann FILENAME CONTAINS \"song\""}));
  EXPECT_TRUE(fixture.outboxes.at("d")->take().empty()) << "held until d is synchronized";
  fixture.commit("d");
  EXPECT_EQ(envelopes(fixture.outboxes.at("d")->take()),
            (std::vector<std::string>{"1:200:ann FILENAME CONTAINS \"song\""}));
}

TEST(LinkShareQueryRegistry, NoLinkToTakeItOrAnEnvelopeTooLargeGivesNothing) {
  LinkRegistryFixture lonely;
  EXPECT_FALSE(lonely.shared.lock()->broadcast_query(1, link_frame(200, "ann x")));

  LinkRegistryFixture narrow(1, 64);
  narrow.link("b", 20, State::Synchronized);
  EXPECT_FALSE(narrow.shared.lock()->broadcast_query(1, link_frame(200, "ann " + std::string(80, 'x'))));
  EXPECT_TRUE(narrow.received("b").empty());
}

// A server counts while its link comes up and for a minute after the sync; after that
// only while the link's writer still has the outbox open.
TEST_F(ShareQueryRegistry, AServerIsReachableAsItsLinkIsLive) {
  const auto synced = std::chrono::steady_clock::now();
  fixture.link("f", 60, State::Synchronized, LinkDialect::Kestrum, 10);
  const auto after = std::chrono::steady_clock::now();
  {
    auto guard = fixture.shared.lock();
    EXPECT_TRUE(guard->topology().add_remote_server("f", 61, "g"));
  }
  fixture.outboxes.at("f")->close(); // the writer could no longer write to f
  struct Case {
    const char* what;
    std::int32_t handle;
    std::chrono::steady_clock::time_point now;
    bool reachable;
  };
  const Case cases[] = {
      {"unknown handle", 99, after, false},
      {"this server itself", 1, after, false},
      {"a link still syncing", 40, after + 1h, true},
      {"a closed link", 50, after, false},
      {"synchronized, outbox open, long after", 20, after + 1h, true},
      {"behind a synchronized link", 33, after + 1h, true},
      {"writer gone, 59 seconds after the sync", 60, synced + 59s, true},
      {"writer gone, behind it, 59 seconds after", 61, synced + 59s, true},
      {"writer gone, 60 seconds after the sync", 60, after + kLinkQuerySettle, false},
      {"writer gone, behind it, 60 seconds after", 61, after + kLinkQuerySettle, false},
  };
  auto guard = fixture.shared.lock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(guard->server_reachable(c.handle, c.now), c.reachable);
  }
}

TEST_F(ShareQueryRegistry, AFartherServersAnswerIsPassedOnInAnEnvelopeNamingIt) {
  {
    auto guard = fixture.shared.lock();
    EXPECT_TRUE(guard->pass_on_to_server_id(20, 4, 33, link_frame(8019, "ann")));
    EXPECT_FALSE(guard->pass_on_to_server_id(20, 5, 33, link_frame(8019, "ann"))) << "another generation";
    EXPECT_FALSE(guard->pass_on_to_server_id(40, 6, 33, link_frame(8019, "ann"))) << "not synchronized";
    EXPECT_FALSE(guard->pass_on_to_server_id(77, 4, 33, link_frame(8019, "ann"))) << "no route";
  }
  const std::vector<LinkOutboxItem> items = fixture.outboxes.at("b")->take();
  ASSERT_EQ(items.size(), 1U);
  auto relayed = protocol::decode_relayed_frame(items.front().frame, 2048);
  ASSERT_TRUE(relayed.is_parsed()) << "an 8007 even to the neighbour itself";
  EXPECT_EQ(relayed.value().first, 20);
  EXPECT_EQ(relayed.value().second, 33);
  EXPECT_EQ(relayed.value().inner.message_type, 8019);
  EXPECT_EQ(relayed.value().inner.payload.view(), "ann");
}

} // namespace
} // namespace kestrum

// Sending and flood relay: routed and flooded envelopes, the relay rules, holding until
// the sync ends, and the bound on each link's queue.

#include "links/registry/link_registry.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "protocol/links/link_envelope.hpp"
#include "server/links/registry/link_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::link_frame;
using testing::LinkRegistryFixture;
using State = LinkSessionState;
using Strings = std::vector<std::string>;

LinkFrame flood(std::int32_t origin, std::uint16_t type, std::string_view payload) {
  return protocol::encode_link_message_8003(origin, link_frame(type, payload), 2048).value();
}

TEST(LinkSending, AServerIdGetsTheFrameBareAtItsNeighbourAndIn8007Beyond) {
  LinkRegistryFixture fixture(1);
  fixture.link("hub", 20, State::Synchronized);
  {
    auto guard = fixture.shared.lock();
    ASSERT_TRUE(guard->topology().add_remote_server("hub", 21, "leaf"));
    EXPECT_TRUE(guard->send_to_server_id(20, 1, 1, link_frame(205, "alice hi")));
    EXPECT_TRUE(guard->send_to_server_id(21, 1, 1, link_frame(205, "bob hi")));
    EXPECT_FALSE(guard->send_to_server_id(22, 1, 1, link_frame(205, "nobody")));
    EXPECT_FALSE(guard->send_to_server_id(21, 2, 1, link_frame(205, "stale")));
  }
  EXPECT_EQ(fixture.received("hub"), (Strings{"205:alice hi", "8007:21 1 205 bob hi"}));
}

TEST(LinkSending, ASendWithoutTheLockFollowsEveryChangeOfTheRegistry) {
  LinkRegistryFixture fixture(1);
  fixture.link("hub", 20, State::Synchronized);
  {
    auto guard = fixture.shared.lock();
    ASSERT_TRUE(guard->topology().add_remote_server("hub", 21, "leaf"));
  }
  // The first send finds the route under the lock; the ones after it take the kept one
  // while nothing changes, and another target or generation looks again.
  EXPECT_TRUE(fixture.shared.send_to_server_id(21, 1, 1, link_frame(205, "bob one")));
  EXPECT_TRUE(fixture.shared.send_to_server_id(21, 1, 1, link_frame(205, "bob two")));
  EXPECT_TRUE(fixture.shared.send_to_server_id(20, 1, 1, link_frame(205, "alice")));
  EXPECT_FALSE(fixture.shared.send_to_server_id(20, 2, 1, link_frame(205, "stale")));
  EXPECT_EQ(fixture.received("hub"),
            (Strings{"8007:21 1 205 bob one", "8007:21 1 205 bob two", "205:alice"}));

  // A change of the topology: the leaf moves behind another link, and goes there.
  fixture.link("east", 40, State::Synchronized);
  EXPECT_TRUE(fixture.shared.send_to_server_id(21, 1, 1, link_frame(205, "bob three")));
  {
    auto guard = fixture.shared.lock();
    ASSERT_TRUE(guard->topology().remove_behind_id("hub", 21));
    ASSERT_TRUE(guard->topology().add_remote_server("east", 21, "leaf"));
  }
  EXPECT_TRUE(fixture.shared.send_to_server_id(21, 1, 1, link_frame(205, "bob four")));
  EXPECT_EQ(fixture.received("hub"), Strings{"8007:21 1 205 bob three"});
  EXPECT_EQ(fixture.received("east"), Strings{"8007:21 1 205 bob four"});

  // The leaf goes: the kept route is not used, nothing is queued.
  EXPECT_TRUE(fixture.shared.send_to_server_id(21, 1, 1, link_frame(205, "bob five")));
  {
    auto guard = fixture.shared.lock();
    ASSERT_TRUE(guard->topology().remove_behind_id("east", 21));
  }
  EXPECT_FALSE(fixture.shared.send_to_server_id(21, 1, 1, link_frame(205, "gone")));
  EXPECT_EQ(fixture.received("east"), Strings{"8007:21 1 205 bob five"});
}

TEST(LinkSending, AFrameOverTheBudgetClosesTheLinkAlsoWithoutTheLock) {
  LinkRegistryFixture fixture(1);
  // Room for one frame of a one-byte payload (4 header bytes, the payload, 32 more).
  fixture.link("tiny", 30, State::Synchronized, LinkDialect::Kestrum, 1, 40);
  EXPECT_TRUE(fixture.shared.send_to_server_id(30, 1, 1, link_frame(205, "x")));
  EXPECT_FALSE(fixture.shared.send_to_server_id(30, 1, 1, link_frame(205, "y")));
  EXPECT_EQ(fixture.state_of("tiny"), State::Closed);
  EXPECT_FALSE(fixture.shared.send_to_server_id(30, 1, 1, link_frame(205, "z")));
  EXPECT_EQ(fixture.received("tiny"), Strings{"205:x"});
}

TEST(LinkSending, TheRelayPassesAFloodOnOnlyWhereItMayGo) {
  struct Case {
    const char* name;
    std::string source;
    LinkFrame frame;
    bool sync_rows;
    Strings receivers; // the links that get the envelope as it came
  };
  // Links: "a" (RozuzUdo24, id 10), "k" Kestrum, "o" RozuzUdo23, "v" Vantrel, "kb"
  // Kestrum with backup relay. This server's own id is 1.
  const std::vector<Case> cases = {
      {"chat goes everywhere but back", "a", flood(10, 404, "hi"), false, {"k", "kb", "o", "v"}},
      {"origin routed through another link", "k", flood(10, 404, "hi"), false, {}},
      {"unknown origin", "a", flood(77, 404, "hi"), false, {}},
      {"this server named as origin", "a", flood(1, 404, "hi"), false, {}},
      {"sync rows within the dialect class", "a", flood(10, 8023, "row"), true, {"k", "kb"}},
      {"sync rows not without the flag", "a", flood(10, 8023, "row"), false, {}},
      {"publications never", "a", flood(10, 8011, "x"), true, {}},
      {"backup only to backup Kestrum links", "a", flood(10, 8044, "b"), false, {"kb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRegistryFixture fixture(1);
    fixture.link("a", 10, State::Synchronized, LinkDialect::RozuzUdo24);
    fixture.link("k", 11, State::Synchronized, LinkDialect::Kestrum);
    fixture.link("o", 12, State::Synchronized, LinkDialect::RozuzUdo23);
    fixture.link("v", 13, State::Synchronized, LinkDialect::Vantrel);
    fixture.link("kb", 14, State::Synchronized, LinkDialect::Kestrum);
    {
      auto guard = fixture.shared.lock();
      ASSERT_TRUE(guard->allow_backup_relay("kb", 1));
      auto plan = guard->relay_received_frame(c.source, 1, c.frame, c.sync_rows);
      if (plan) {
        EXPECT_TRUE(plan->deliveries.empty()); // passed on already
      }
    }
    const std::string sent = "8003:" + std::string(c.frame.payload.view());
    for (const std::string name : {"a", "k", "o", "v", "kb"}) {
      const bool receives = std::ranges::find(c.receivers, name) != c.receivers.end();
      EXPECT_EQ(fixture.received(name), receives ? Strings{sent} : Strings{}) << name;
    }
  }
}

TEST(LinkSending, FramesHandledHereFirstComeBackAsDeliveries) {
  LinkRegistryFixture fixture(1);
  fixture.link("a", 10, State::Synchronized);
  fixture.link("b", 11, State::Synchronized);
  auto guard = fixture.shared.lock();
  auto plan = guard->relay_received_frame("a", 1, flood(10, 8004, "x"), false);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->deliveries.size(), 1U);
  EXPECT_EQ(plan->deliveries[0].server_name, "b");
  EXPECT_EQ(plan->envelope.inner.message_type, 8004);
  EXPECT_EQ(guard->relay_received_frame("a", 2, flood(10, 404, "x"), false).error(),
            LinkRelayCode::StaleSession);
}

// While the source's own sync runs (sync rows off) its channel members and operator
// pairs wait in the plan for the sync's end; afterwards they go on at once.
TEST(LinkSending, TheMembersAndOperatorsOfASyncWaitForItsEnd) {
  struct Case {
    std::uint16_t type;
    bool sync_rows;
    bool held;
  };
  const std::vector<Case> cases = {
      {400, false, true}, {8010, false, true}, {400, true, false},
      {8010, true, false}, {404, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.sync_rows ? " after the sync" : " in the sync"));
    LinkRegistryFixture fixture(1);
    fixture.link("a", 10, State::Synchronized);
    fixture.link("b", 11, State::Synchronized);
    const LinkFrame frame = flood(10, c.type, "#c carol");
    {
      auto guard = fixture.shared.lock();
      auto plan = guard->relay_received_frame("a", 1, frame, c.sync_rows);
      ASSERT_TRUE(plan.has_value());
      EXPECT_EQ(plan->deliveries.size(), c.held ? 1U : 0U);
    }
    EXPECT_EQ(fixture.received("b"),
              c.held ? Strings{} : Strings{"8003:" + std::string(frame.payload.view())});
  }
}

TEST(LinkSending, RelayedNoticesAreCheckedBeforeTheyReachOperators) {
  LinkRegistryFixture fixture(1);
  fixture.link("a", 10, State::Synchronized);
  fixture.link("b", 11, State::Synchronized);
  fixture.link("syncing", 12, State::Syncing);
  struct Case {
    const char* payload;
    std::uint8_t code;
  };
  const std::vector<Case> own = {
      {"404 3 hello", 0}, {"404 03 hello", 4}, {"404 23 hello", 4}, {"404 3 ", 4},
      {"404 0 x", 0},     {"404 x", 4},
  };
  auto guard = fixture.shared.lock();
  for (const Case& c : own) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(guard->route_received_frame("a", 1, link_frame(8015, c.payload)).code, c.code);
  }
  EXPECT_EQ(guard->route_received_frame("a", 2, link_frame(8015, "404 3 x")).code, 2);
  EXPECT_EQ(guard->route_received_frame("syncing", 1, link_frame(8015, "404 3 x")).code, 3);
  EXPECT_EQ(guard->route_received_frame("a", 1, flood(11, 8015, "404 3 x")).code, 5);
  const RoutedNoticeOutcome passed =
      guard->route_received_frame("a", 1, flood(10, 8015, "404 3 x"));
  EXPECT_EQ(passed.code, 0);
  EXPECT_EQ(passed.copies, 1U); // b
  EXPECT_EQ(passed.missed, 1U); // the syncing link takes no copy
}

TEST(LinkSending, ABroadcastWithOneFrameTooLargeSendsNothing) {
  LinkRegistryFixture fixture(1, 64);
  fixture.link("a", 10, State::Synchronized);
  auto guard = fixture.shared.lock();
  const std::vector<LinkFrame> frames{link_frame(400, "nick chan"),
                                      link_frame(400, std::string(80, 'x'))};
  EXPECT_FALSE(guard->broadcast_targets(1, frames).has_value());
  EXPECT_FALSE(guard->broadcast_per_dialect(1, frames[1]));
  EXPECT_TRUE(fixture.outboxes["a"]->take().empty());
  const auto targets = guard->broadcast_targets(1, std::span(frames).first(1));
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ(targets->targets.size(), 1U);
}

TEST(LinkSending, EachDialectGetsItsFormAndSyncingLinksKeepTheOrder) {
  LinkRegistryFixture fixture(1);
  fixture.link("k", 10, State::Synchronized, LinkDialect::Kestrum);
  fixture.link("o", 11, State::Syncing, LinkDialect::RozuzUdo23);
  {
    auto guard = fixture.shared.lock();
    EXPECT_TRUE(guard->broadcast_per_dialect(1, link_frame(400, "alice #chat")));
    guard->send_or_hold("o", 1, link_frame(404, "later"));
  }
  EXPECT_EQ(fixture.received("k"), Strings{"8003:400 1 alice #chat"});
  EXPECT_TRUE(fixture.received("o").empty()); // held while syncing
  fixture.commit("o");
  {
    auto guard = fixture.shared.lock();
    guard->send_or_hold("o", 1, link_frame(404, "after"));
  }
  EXPECT_EQ(fixture.received("o"), (Strings{"8003:400 1 alice #chat", "404:later", "404:after"}));
}

// A peer that stops reading is closed once its backlog reaches the budget; frames held
// during its sync count too, and the other links go on receiving.
TEST(LinkSending, ALinkWhosePeerStopsReadingIsClosedAtItsBudget) {
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
  LinkRegistryFixture fixture(1, 65535);
  fixture.link("reader", 10, State::Synchronized);
  fixture.link("stalled", 11, State::Handshaking);
  const LinkFrame big = link_frame(404, std::string(60000, 'x'));
  const std::size_t per_frame = link_queue_cost(big);
  const std::size_t fits = kLinkQueueBudgetBytes / per_frame;
  std::size_t reader_frames = 0;
  for (std::size_t i = 0; i < fits + 10; ++i) {
    {
      auto guard = fixture.shared.lock();
      guard->send_or_hold("reader", 1, big);
      guard->send_or_hold("stalled", 1, big);
    }
    if (i == fits / 2) {
      fixture.commit("stalled"); // its held frames move to its queue, still counted
    }
    reader_frames += fixture.outboxes["reader"]->take().size();
  }
  EXPECT_EQ(reader_frames, fits + 10);
  EXPECT_EQ(fixture.state_of("stalled"), State::Closed);
  EXPECT_TRUE(fixture.outboxes["stalled"]->closed());
  EXPECT_EQ(fixture.outboxes["stalled"]->take().size(), fits); // what it had room for
  EXPECT_EQ(lines, Strings{"KESTRUM_SERVER_LINK_DEGRADED error_id=send-queue-full host=stalled\n"});
  EXPECT_EQ(fixture.state_of("reader"), State::Synchronized);
}

TEST(LinkSending, HeldFramesAloneCanExhaustTheBudget) {
  const ScopedDiagnosticSink quiet([](std::string_view) {});
  LinkRegistryFixture fixture(1, 65535);
  fixture.link("slow", 10, State::Syncing, LinkDialect::Kestrum, 1, 3 * 1024);
  auto guard = fixture.shared.lock();
  for (int i = 0; i < 3; ++i) {
    guard->send_or_hold("slow", 1, link_frame(404, std::string(1000, 'x')));
  }
  EXPECT_EQ(guard->session("slow")->state, State::Closed);
  EXPECT_TRUE(guard->session("slow")->held.empty());
}

TEST(LinkSending, AnEnvelopedSendWaitsOutANewLinksFirstMinute) {
  using namespace std::chrono_literals;
  LinkRegistryFixture fixture(1, 64);
  auto now = std::chrono::steady_clock::now();
  fixture.shared.lock()->set_clock([&now] { return now; });
  fixture.link("hub", 20, State::Synchronized, LinkDialect::Kestrum, 3);
  fixture.link("syncing", 40, State::Syncing, LinkDialect::Kestrum, 1);
  fixture.link("closing", 50, State::Synchronized, LinkDialect::Kestrum, 1);
  const auto opened = now;
  {
    auto guard = fixture.shared.lock();
    // A server only announced behind hub: routed there, but no direct link of its own.
    ASSERT_TRUE(guard->topology().add_remote_server("hub", 21, "leaf"));
  }
  fixture.outboxes.at("closing")->close(); // its writer could no longer write
  struct Case {
    const char* what;
    std::chrono::seconds age;
    std::int32_t server_id;
    std::uint64_t generation;
    std::string payload;
    EnvelopedSendStatus status;
  };
  const std::vector<Case> cases = {
      {"59 seconds after the link came up", 59s, 20, 3, "early", EnvelopedSendStatus::NotYet},
      {"60 seconds after", 60s, 20, 3, "on time", EnvelopedSendStatus::Queued},
      {"known only behind a link", 60s, 21, 3, "leaf", EnvelopedSendStatus::NoDirectLink},
      {"an unknown id", 60s, 99, 3, "nobody", EnvelopedSendStatus::NoDirectLink},
      {"another generation", 60s, 20, 2, "stale", EnvelopedSendStatus::NoDirectLink},
      {"a link still syncing", 60s, 40, 1, "syncing", EnvelopedSendStatus::NoDirectLink},
      {"a closing link", 60s, 50, 1, "closing", EnvelopedSendStatus::NotYet},
      {"an envelope over the frame limit", 60s, 20, 3, std::string(64, 'x'),
       EnvelopedSendStatus::SendFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now = opened + c.age;
    EnvelopedSend sent = fixture.shared.lock()->send_enveloped_to_server(
        c.server_id, c.generation, 1, link_frame(8027, c.payload));
    EXPECT_EQ(sent.status, c.status);
    const bool queued = sent.status == EnvelopedSendStatus::Queued;
    EXPECT_EQ(sent.completion != nullptr, queued);
    EXPECT_EQ(sent.link != nullptr, queued);
    if (queued) {
      EXPECT_FALSE(sent.completion->written()); // only the link's writer marks it
      EXPECT_EQ(sent.link.get(), fixture.outboxes.at("hub").get());
    }
  }
  // Only the one on time went, to hub alone, from this server.
  EXPECT_EQ(fixture.received("hub"), (Strings{"8003:8027 1 on time"}));
  EXPECT_EQ(fixture.state_of("hub"), State::Synchronized);
}

} // namespace
} // namespace kestrum

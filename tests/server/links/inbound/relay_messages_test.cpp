// Server quits, relays to one server and user relays from a link's peer (north, in the
// linked network of the fixture). What is for this server reaches the command executor
// with its route and origin, what is for another goes on unchanged along the canonical
// route and never back.

#include "links/inbound/relay_messages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/link_backup_exchange.hpp"
#include "server/links/runtime/linked_network_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

namespace asio = boost::asio;

class RelayMessagesTest : public LinkedNetworkFixture {
protected:
  ServerQuitEnd quit(const std::string& host, bool via_broadcast = true) {
    InboundLinkMessage message{network_test_frame(8004, host), via_broadcast, 20};
    return run_coro(io, [&]() -> asio::awaitable<ServerQuitEnd> {
      co_return co_await handle_server_quit(north_link(), std::move(message));
    });
  }

  InboundVerdict relay(const std::string& payload) {
    InboundLinkMessage message{network_test_frame(8007, payload), false, 11};
    return run_coro(io, [&]() -> asio::awaitable<InboundVerdict> {
      co_return co_await handle_link_relay(north_link(), std::move(message));
    });
  }

  InboundVerdict backup(std::uint16_t type, const std::string& payload, bool via_broadcast) {
    InboundLinkMessage message{network_test_frame(type, payload), via_broadcast, 11};
    return run_coro(io, [&]() -> asio::awaitable<InboundVerdict> {
      co_return co_await handle_backup_message(north_link(), std::move(message));
    });
  }

  InboundVerdict user_relay(const std::string& payload, std::uint64_t generation = 5) {
    InboundLinkMessage message{network_test_frame(8100, payload), false, 11};
    return run_coro(io, [&]() -> asio::awaitable<InboundVerdict> {
      co_return co_await handle_user_relay(north_link(generation), std::move(message));
    });
  }
};

TEST_F(RelayMessagesTest, AServerQuitIsTakenOnlyEnvelopedReadableAndForAServerOfThisLink) {
  // A server published here that the routes do not hold behind north.
  runtime->with_publications([](ServerPublicationTable& table) {
    EXPECT_TRUE(table.add_further_publication("north", runtime_test_publication("lost.example", 21, 11)));
  });
  struct Case {
    std::string host;
    bool via_broadcast;
    ServerQuitEnd end;
    std::string line;
  };
  const std::vector<Case> cases{
      {"far.example", false, {InboundVerdict::Drop, false}, "error_id=8004-not-broadcast"},
      {"far\xff", true, {InboundVerdict::Drop, false}, "error_id=8004-unreadable"},
      // Not behind this link (beyond is east's): the flood goes on as planned.
      {"beyond.example", true, {InboundVerdict::Forward, false}, ""},
      {"nowhere.example", true, {InboundVerdict::Forward, false}, ""},
      {"lost.example", true, {InboundVerdict::Drop, true}, "error_id=8004-unknown-server"},
  };
  for (const Case& c : cases) {
    lines.clear();
    EXPECT_EQ(quit(c.host, c.via_broadcast), c.end) << c.host;
    if (!c.line.empty()) {
      EXPECT_EQ(lines_with(c.line), 1U) << c.host;
    }
  }
  EXPECT_TRUE(known(20));
  EXPECT_TRUE(known(30));
  EXPECT_TRUE(runtime_test_received(*east).empty());
}

TEST_F(RelayMessagesTest, AServerBehindTheLinkLeavesOnceAndThePeersOwnQuitEndsTheLink) {
  // Any ASCII case names the server; the departure passes the 8004 on itself.
  EXPECT_EQ(quit("FAR.example"), (ServerQuitEnd{InboundVerdict::Forward, true}));
  EXPECT_FALSE(known(20));
  EXPECT_EQ(runtime_test_received(*east), std::vector<std::string>{"8004:FAR.example"});
  EXPECT_TRUE(runtime_test_received(*north).empty());
  EXPECT_EQ(runtime->registry().lock()->topology().route_of(20), nullptr);

  EXPECT_EQ(quit("far.example"), (ServerQuitEnd{InboundVerdict::Forward, false}));
  EXPECT_TRUE(runtime_test_received(*east).empty());

  EXPECT_EQ(quit("north.example").verdict, InboundVerdict::EndLink);
}

TEST_F(RelayMessagesTest, ARelayForThisServerReachesTheExecutorOverTheOriginsRouteOnly) {
  const LinkCommandOrigin from_far{kLinkRouteRelayed, kLinkTextUtf8, 20, 5};
  EXPECT_EQ(relay("7 20 205 alice bob hello"), InboundVerdict::Forward);
  EXPECT_EQ(relay("7 20 8100 205 carol alice hi"), InboundVerdict::Forward);
  executor->outcome = LinkCommandOutcome::NotExecuted;
  EXPECT_EQ(relay("7 20 627 mod hello"), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("code=8007 error_id=8007-rejected"), 1U);
  ASSERT_EQ(executor->commands.size(), 2U);
  EXPECT_EQ(executor->commands[0].origin, from_far);
  EXPECT_EQ(executor->commands[0].text, "205:alice bob hello");
  EXPECT_EQ(executor->commands[1].text, "627:mod hello");
  ASSERT_EQ(executor->relayed.size(), 1U);
  EXPECT_EQ(executor->relayed[0].origin, from_far);
  EXPECT_EQ(executor->relayed[0].text, "8100:205 carol alice hi");

  // Beyond is reached over east, and 12 is east's own: neither may speak through north.
  lines.clear();
  EXPECT_EQ(relay("7 30 205 alice bob hello"), InboundVerdict::Drop);
  EXPECT_EQ(relay("7 12 205 alice bob hello"), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("RELAY_DEGRADED error_id=relay-8007-off-canonical-route"), 2U);
  EXPECT_EQ(executor->commands.size(), 2U);
}

TEST_F(RelayMessagesTest, ARelayThatCannotBeTakenIsDroppedWithItsLine) {
  struct Case {
    std::string payload;
    std::string line;
  };
  const std::vector<Case> cases{
      {"7 20", "RELAY_DEGRADED error_id=relay-8007-unreadable"},
      {"07 20 205 x", "RELAY_DEGRADED error_id=relay-8007-unreadable"},
      {"7 20 8042 backup", "KESTRUM_VWB_BACKUP_LINK_DISCARDED message_type=8042 error_id=not-relayed"},
      {"30 20 8049 backup", "KESTRUM_VWB_BACKUP_LINK_DISCARDED message_type=8049 error_id=not-relayed"},
      {"7 20 642 bob", "error_id=relay-8007-not-in-transit inner=642"},
      {"30 20 8118 x", "error_id=relay-8007-not-in-transit inner=8118"},
      {"7 20 8100 205", "code=8007 error_id=8007-8100-unreadable"},
      {"7 20 8100 205 \xff\xfe hi", "code=8007 error_id=8007-8100-unreadable"},
  };
  for (const Case& c : cases) {
    lines.clear();
    EXPECT_EQ(relay(c.payload), InboundVerdict::Drop) << c.payload;
    EXPECT_EQ(lines_with(c.line), 1U) << c.payload;
  }
  EXPECT_TRUE(executor->commands.empty());
  EXPECT_TRUE(executor->relayed.empty());
}

TEST_F(RelayMessagesTest, ARelayForAnotherServerGoesOnUnchangedTowardsItAndNeverBack) {
  EXPECT_EQ(relay("30 20 8100 205 carol alice hi"), InboundVerdict::Forward);
  EXPECT_EQ(relay("12 20 205 bob hi"), InboundVerdict::Forward);
  EXPECT_EQ(runtime_test_received(*east),
            (std::vector<std::string>{"8007:30 20 8100 205 carol alice hi", "8007:12 20 205 bob hi"}));

  // Unknown, back over north itself, or from an origin north does not route.
  EXPECT_EQ(relay("99 20 205 bob hi"), InboundVerdict::Drop);
  EXPECT_EQ(relay("11 20 205 bob hi"), InboundVerdict::Drop);
  EXPECT_EQ(relay("30 12 205 bob hi"), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("code=8007 error_id=8007-no-route"), 3U);
  EXPECT_TRUE(runtime_test_received(*east).empty());
  EXPECT_TRUE(runtime_test_received(*north).empty());
  EXPECT_TRUE(executor->commands.empty());
}

TEST_F(RelayMessagesTest, AUserRelayIsTakenFromTheEstablishedLinkWhenItNamesARecipient) {
  EXPECT_EQ(user_relay("205 bob alice hi"), InboundVerdict::Forward);
  ASSERT_EQ(executor->relayed.size(), 1U);
  EXPECT_EQ(executor->relayed[0].origin, (LinkCommandOrigin{kLinkRouteAddressed, kLinkTextUtf8, 11, 5}));
  EXPECT_EQ(executor->relayed[0].text, "8100:205 bob alice hi");

  EXPECT_EQ(user_relay("205 bob alice hi", 4), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("code=8100 error_id=8100-not-accepted"), 1U);
  EXPECT_EQ(user_relay("205"), InboundVerdict::Drop);
  EXPECT_EQ(user_relay("x bob hi"), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("code=8100 error_id=8100-unreadable"), 2U);
  EXPECT_EQ(executor->relayed.size(), 1U);
}

TEST_F(RelayMessagesTest, WithoutABackupServiceOnlyTheBroadcastMembersStop) {
  (void)runtime->registry().lock()->allow_backup_relay("north", 5);
  for (const bool via_broadcast : {false, true}) {
    for (const std::uint16_t type : {8041, 8044, 8046, 8047}) {
      EXPECT_EQ(backup(type, "x", via_broadcast), InboundVerdict::Forward) << type;
    }
    for (const std::uint16_t type : {8042, 8043, 8045}) {
      EXPECT_EQ(backup(type, "x", via_broadcast), InboundVerdict::Drop) << type;
    }
  }
}

// What the links hand to the backup exchange.
class RecordingBackupExchange final : public LinkBackupExchange {
public:
  [[nodiscard]] bool is_enabled() const override { return enabled; }
  [[nodiscard]] std::string link_hello() override { return "4 -"; }
  [[nodiscard]] bool accept_link_hello(std::string_view body, std::string_view host) override {
    handed.push_back("hello " + std::string(body) + " from " + std::string(host));
    return false;
  }
  [[nodiscard]] std::vector<VwbLinkAnnouncement> link_hello_messages() override { return {}; }
  [[nodiscard]] std::uint64_t dump_records_to_link(VwbLinkFrameQueue& queue) override {
    queue.finish();
    return 0;
  }
  [[nodiscard]] bool handle_link_message(std::int32_t link, const LinkFrame& frame) override {
    handed.push_back(std::to_string(link) + " " + std::to_string(frame.message_type) + " " +
                     std::string(frame.payload.view()));
    return changed;
  }
  void apply_link_handles(const std::set<std::int32_t>&) override {}

  bool enabled = true;
  bool changed = false;
  std::vector<std::string> handed;
};

TEST_F(RelayMessagesTest, BackupMessagesReachTheExchangeOnlyFromALinkOverTls) {
  auto exchange = std::make_shared<RecordingBackupExchange>();
  runtime->install_backup_exchange(exchange);
  struct Case {
    const char* name;
    std::uint16_t type;
    bool via_broadcast;
    bool changed;
    InboundVerdict verdict;
    bool handed;
  };
  const Case without_mark[] = {
      {"record before the mark", 8042, true, true, InboundVerdict::Drop, false},
      {"count before the mark", 8044, false, false, InboundVerdict::Forward, false},
  };
  for (const Case& c : without_mark) {
    EXPECT_EQ(backup(c.type, "r", c.via_broadcast), c.verdict) << c.name;
  }
  EXPECT_TRUE(exchange->handed.empty());

  (void)runtime->registry().lock()->allow_backup_relay("north", 5);
  const Case cases[] = {
      {"a changing record travels on", 8042, true, true, InboundVerdict::Forward, true},
      {"an unchanged record stops here", 8043, true, false, InboundVerdict::Drop, true},
      {"a record sent directly", 8042, false, true, InboundVerdict::Drop, false},
      {"a count arrives directly", 8044, false, false, InboundVerdict::Forward, true},
      {"a count in an envelope", 8044, true, false, InboundVerdict::Forward, false},
      {"a relay answer", 8047, false, true, InboundVerdict::Forward, true},
  };
  for (const Case& c : cases) {
    exchange->handed.clear();
    exchange->changed = c.changed;
    EXPECT_EQ(backup(c.type, "r", c.via_broadcast), c.verdict) << c.name;
    EXPECT_EQ(exchange->handed,
              c.handed ? std::vector<std::string>{"11 " + std::to_string(c.type) + " r"}
                       : std::vector<std::string>{})
        << c.name;
  }

  // The hello is judged with the link's host; a refused one starts nothing.
  exchange->handed.clear();
  EXPECT_EQ(backup(8041, "4 -", false), InboundVerdict::Forward);
  ASSERT_EQ(exchange->handed.size(), 1U);
  EXPECT_TRUE(exchange->handed[0].starts_with("hello 4 - from ")) << exchange->handed[0];

  // The feature off: nothing is handed over, members stop.
  exchange->enabled = false;
  exchange->handed.clear();
  EXPECT_EQ(backup(8045, "r", true), InboundVerdict::Drop);
  EXPECT_TRUE(exchange->handed.empty());
}

// Inside an 8007 for this server, a backup message is applied with the origin the
// envelope names, once it came over that origin's canonical route and the feature is on.
TEST_F(RelayMessagesTest, AnEnvelopedBackupMessageForThisServerReachesTheExchangeWithItsOrigin) {
  auto exchange = std::make_shared<RecordingBackupExchange>();
  runtime->install_backup_exchange(exchange);
  (void)runtime->registry().lock()->allow_backup_relay("north", 5);
  EXPECT_EQ(relay("7 20 8044 r"), InboundVerdict::Drop);
  EXPECT_EQ(exchange->handed, std::vector<std::string>{"20 8044 r"});

  const std::string refused =
      "KESTRUM_VWB_BACKUP_LINK_DISCARDED message_type=8044 error_id=not-relayed";
  exchange->handed.clear();
  lines.clear();
  EXPECT_EQ(relay("7 30 8044 r"), InboundVerdict::Drop) << "beyond is not reached over north";
  exchange->enabled = false;
  EXPECT_EQ(relay("7 20 8044 r"), InboundVerdict::Drop);
  EXPECT_TRUE(exchange->handed.empty());
  EXPECT_EQ(lines_with(refused), 2U);
}

} // namespace
} // namespace kestrum::testing

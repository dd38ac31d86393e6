// The outbound connector: its decision table and the dial state it keeps, the status
// views built from that state, and the task itself on a test clock (backing off after
// failed dials, the 30-second limit, a connect request).

#include "guild/guild_outbound_connector.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "server/guild/guild_test_support.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/operation_log_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using StepKind = OutboundStep::Kind;
using PeerState = admin_api::GuildPeerState;

struct GuildConnectorTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<testing::GuildTestClock> clock = std::make_shared<testing::GuildTestClock>();

  std::shared_ptr<GuildService> make_guild(std::string name = "north.example",
                                           std::shared_ptr<OperationLog> log = nullptr, GuildDialer dial = {}) {
    GuildServiceParts parts = testing::guild_test_parts(clock, std::move(name));
    parts.operation_log = std::move(log);
    parts.dial = std::move(dial);
    parts.executor = io.get_executor();
    auto guild = std::make_shared<GuildService>(std::move(parts));
    testing::add_guild_test_peer(*guild, io, "south.example", testing::guild_test_key());
    return guild;
  }

  template <class Change> void change_peer(GuildService& guild, Change change) {
    auto& table = guild.peer_table();
    const std::lock_guard lock(table.mutex);
    change(table.entries.at("south.example"));
  }
  GuildPeerEntry& peer(GuildService& guild) { return guild.peer_table().entries.at("south.example"); }
};

GuildFailure closed_with(std::uint8_t code) {
  return GuildFailure::remote(protocol::GuildCloseReason::from_code(code), "", 0);
}

TEST_F(GuildConnectorTest, DecidesWhenToDial) {
  struct Case {
    const char* name;
    void (*set)(GuildPeerEntry&);
    OutboundStep step;
  };
  const std::vector<Case> cases = {
      {"never dialled, auto-reconnect off", [](GuildPeerEntry& e) { e.config.auto_reconnect = false; },
       {StepKind::DialNow, 0}},
      {"disabled", [](GuildPeerEntry& e) { e.config.enabled = false; }, {StepKind::WaitForWake, 0}},
      {"dialling", [](GuildPeerEntry& e) { e.dialling = true; }, {StepKind::WaitForWake, 0}},
      {"live session", [](GuildPeerEntry& e) { e.session = GuildPeerSession{}; }, {StepKind::WaitForWake, 0}},
      {"connect now", [](GuildPeerEntry& e) { e.dialled_before = true; e.connect_now = true; e.last_close = closed_with(5); },
       {StepKind::DialNow, 0}},
      {"no failure yet", [](GuildPeerEntry& e) { e.dialled_before = true; }, {StepKind::WaitDelay, 30}},
      {"1 failure", [](GuildPeerEntry& e) { e.dialled_before = true; e.failure_count = 1; }, {StepKind::WaitDelay, 30}},
      {"2 failures", [](GuildPeerEntry& e) { e.dialled_before = true; e.failure_count = 2; }, {StepKind::WaitDelay, 60}},
      {"3 failures", [](GuildPeerEntry& e) { e.dialled_before = true; e.failure_count = 3; }, {StepKind::WaitDelay, 120}},
      {"4 failures", [](GuildPeerEntry& e) { e.dialled_before = true; e.failure_count = 4; }, {StepKind::WaitDelay, 240}},
      {"5 failures", [](GuildPeerEntry& e) { e.dialled_before = true; e.failure_count = 5; }, {StepKind::WaitDelay, 480}},
      {"6 failures", [](GuildPeerEntry& e) { e.dialled_before = true; e.failure_count = 6; }, {StepKind::WaitDelay, 600}},
      {"saturated", [](GuildPeerEntry& e) { e.dialled_before = true; e.failure_count = UINT32_MAX; },
       {StepKind::WaitDelay, 600}},
      {"after NormalClose", [](GuildPeerEntry& e) { e.dialled_before = true; e.failure_count = 4; e.last_close = closed_with(1); },
       {StepKind::WaitDelay, 1800}},
      {"after NoResponse", [](GuildPeerEntry& e) { e.dialled_before = true; e.failure_count = 2; e.last_close = closed_with(8); },
       {StepKind::WaitDelay, 60}},
      {"auto-reconnect off", [](GuildPeerEntry& e) { e.dialled_before = true; e.config.auto_reconnect = false; },
       {StepKind::WaitForWake, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto guild = make_guild();
    change_peer(*guild, c.set);
    EXPECT_EQ(guild->next_outbound_step("south.example"), c.step);
    if (c.step.kind == StepKind::WaitDelay) {
      EXPECT_EQ(peer(*guild).next_retry_at, clock->unix_seconds() + c.step.delay_seconds);
      EXPECT_EQ(guild->peer_status("SOUTH.example").state, PeerState::Waiting);
    } else {
      EXPECT_FALSE(peer(*guild).next_retry_at);
    }
    if (c.step.kind == StepKind::DialNow) {
      EXPECT_FALSE(peer(*guild).connect_now);
    }
  }
  // Codes that a repeat would meet again wait for a wake-up.
  for (const std::uint8_t code : {2, 3, 5, 6, 7, 10, 12}) {
    auto guild = make_guild();
    change_peer(*guild, [code](GuildPeerEntry& e) {
      e.dialled_before = true;
      e.last_close = closed_with(code);
    });
    EXPECT_EQ(guild->next_outbound_step("south.example").kind, StepKind::WaitForWake) << int(code);
  }
  auto guild = make_guild();
  EXPECT_EQ(guild->next_outbound_step("gone.example").kind, StepKind::Stop);
}

TEST_F(GuildConnectorTest, ReasonsNotToDialAreKeptAsTheLastError) {
  auto unusable = make_guild("north example");
  EXPECT_EQ(unusable->next_outbound_step("south.example").kind, StepKind::WaitForWake);
  EXPECT_EQ(unusable->peer_status("south.example").last_error, "local-server-name-unusable");
  EXPECT_EQ(unusable->peer_status("south.example").state, PeerState::Idle);
}

TEST_F(GuildConnectorTest, ClaimFinishAndStatus) {
  auto guild = make_guild();
  EXPECT_EQ(guild->peer_status("unknown.example").state, PeerState::Idle);

  auto config = guild->claim_outbound_dial("south.example");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->key.view(), std::string(32, 'k'));
  EXPECT_FALSE(guild->claim_outbound_dial("south.example")) << "one attempt at a time";
  EXPECT_EQ(guild->peer_status("south.example").state, PeerState::Connecting);

  guild->finish_outbound_attempt("south.example", GuildFailure::network("connect-failed", 7));
  const auto status = guild->peer_status("south.example");
  EXPECT_EQ(status.state, PeerState::Idle);
  EXPECT_EQ(status.last_error, "connect-failed");
  EXPECT_EQ(status.last_close, (admin_api::GuildPeerLastClose{7, "network", "connect-failed", 8}));
  EXPECT_EQ(peer(*guild).failure_count, 1u);

  // While a session is live a failed attempt does not replace its last close.
  GuildPeerSession session;
  session.generation = 3;
  session.direction = GuildDirection::Inbound;
  session.capabilities = {protocol::CapabilityCode::Chat};
  session.connected_at = clock->unix_seconds() - 5;
  ASSERT_TRUE(guild->place_peer_session("south.example", std::move(session)));
  EXPECT_EQ(peer(*guild).failure_count, 0u);
  guild->finish_outbound_attempt("south.example", GuildFailure::network("handshake-timeout", 9));
  const auto connected = guild->peer_status("south.example");
  EXPECT_EQ(connected.state, PeerState::Connected);
  EXPECT_EQ(connected.connected_seconds, 5u);
  EXPECT_EQ(connected.direction, admin_api::LinkDirection::Inbound);
  EXPECT_EQ(connected.capabilities, (std::vector<admin_api::GuildCapability>{admin_api::GuildCapability::Chat}));
  EXPECT_EQ(connected.last_close->description, "connect-failed");
  EXPECT_EQ(connected.users, 0u);
  EXPECT_EQ(connected.files, 0u);

  // The figures are those of the peer's users in the presence store.
  guild->presence().attach_peer("south.example", "south.example", std::nullopt, 3);
  const NameTakenTest nobody = [](std::string_view) { return false; };
  for (const auto& [nick, files] : {std::pair{"ann", 40u}, std::pair{"ben", 2u}}) {
    protocol::GuildUserAnnounce announce;
    announce.srv = "south.example";
    announce.nick = nick;
    announce.login_time = 100;
    announce.files = files;
    announce.client = "client";
    (void)guild->presence().upsert_peer_user("south.example", 3, announce, false, nobody);
  }
  const auto figures = guild->peer_status("SOUTH.example");
  EXPECT_EQ(figures.users, 2u);
  EXPECT_EQ(figures.files, 42u);

  // An older session's end never empties a newer one's slot.
  guild->release_peer_session("south.example", true, 2, closed_with(1));
  EXPECT_TRUE(peer(*guild).session);
  guild->release_peer_session("south.example", true, 3, closed_with(1));
  EXPECT_FALSE(peer(*guild).session);
  EXPECT_EQ(guild->peer_status("south.example").last_close->reason, 1);

  change_peer(*guild, [](GuildPeerEntry& e) { e.config.enabled = false; });
  EXPECT_EQ(guild->peer_status("south.example").state, PeerState::Disabled);
  EXPECT_FALSE(guild->claim_outbound_dial("south.example"));
  EXPECT_TRUE(guild->request_connect("South.Example"));
  EXPECT_TRUE(peer(*guild).connect_now);
  EXPECT_FALSE(guild->request_connect("unknown.example"));
}

// The dialler of the task tests: each dial is in flight for a moment (so the attempt's
// 30-second limit starts while it is, and waits) and then fails; at `stop_after` dials
// the server shuts down.
struct CountingDialer {
  int dials = 0;
  int stop_after = 3;
  bool in_flight = false;
  bool never_connects = false;
  std::shared_ptr<WatchValue<bool>> shutdown;
};

GuildDialer counting_dialer(CountingDialer& state) {
  return [&state](std::string, std::uint16_t) -> asio::awaitable<std::expected<asio::ip::tcp::socket, DialError>> {
    ++state.dials;
    if (state.dials >= state.stop_after) {
      state.shutdown->set(true);
    }
    state.in_flight = true;
    const asio::steady_timer::time_point until = state.never_connects
                                                     ? asio::steady_timer::time_point::max()
                                                     : asio::steady_timer::clock_type::now() + 1ms;
    asio::steady_timer moment(co_await asio::this_coro::executor, until);
    boost::system::error_code ignored;
    co_await moment.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    state.in_flight = false;
    co_return std::unexpected(DialError{asio::error::connection_refused, "refused"});
  };
}

TEST_F(GuildConnectorTest, BacksOffAfterFailedDials) {
  testing::OperationLogFixture log;
  testing::CapturedLines captured;
  CountingDialer dialer;
  clock->instant = true;
  clock->holds = [&dialer] { return dialer.in_flight; };
  auto guild = make_guild("north.example", std::make_shared<OperationLog>(*log.log), counting_dialer(dialer));
  dialer.shutdown = std::shared_ptr<WatchValue<bool>>(guild, &guild->shutdown_signal());
  spawn_guild_peer_outbound(io.get_executor(), guild, "south.example", peer(*guild).wake);
  io.run_for(10s);

  EXPECT_EQ(dialer.dials, 3);
  // Dialled at once, then after 30 and 60 seconds; each attempt under its 30-second limit.
  EXPECT_EQ(clock->instant_sleeps, (std::vector<std::chrono::seconds>{30s, 60s}));
  EXPECT_EQ(clock->sleeps, (std::vector<std::chrono::seconds>{30s, 30s, 30s, 60s, 30s}));
  EXPECT_EQ(peer(*guild).failure_count, 3u);
  ASSERT_EQ(captured.lines.size(), 3u);
  EXPECT_EQ(captured.lines[0], "KESTRUM_GUILD_HANDSHAKE_REFUSED direction=outbound peer=south.example reason=8 "
                               "by=network detail=connect-failed\n");
  const auto events = log.events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(testing::member(events[0], "messageKey"), JsonValue("guild.dialing"));
  EXPECT_EQ(testing::member(events[1], "messageKey"), JsonValue("guild.failed"));
  EXPECT_EQ(testing::member(testing::member(events[1], "fields"), "detail"), JsonValue("connect-failed"));
}

TEST_F(GuildConnectorTest, ADialThatHangsEndsAtTheLimitWithoutALine) {
  testing::CapturedLines captured;
  CountingDialer dialer;
  dialer.never_connects = true;
  dialer.stop_after = 1;
  clock->instant = true;
  auto guild = make_guild("north.example", nullptr, counting_dialer(dialer));
  dialer.shutdown = std::shared_ptr<WatchValue<bool>>(guild, &guild->shutdown_signal());
  spawn_guild_peer_outbound(io.get_executor(), guild, "south.example", peer(*guild).wake);
  io.run_for(10s);

  EXPECT_EQ(dialer.dials, 1);
  EXPECT_TRUE(captured.lines.empty());
  EXPECT_EQ(guild->peer_status("south.example").last_close,
            (admin_api::GuildPeerLastClose{clock->unix_seconds(), "network", "handshake-timeout", 8}));
}

TEST_F(GuildConnectorTest, AConnectRequestWakesAWaitingConnector) {
  CountingDialer dialer;
  dialer.stop_after = 2;
  clock->instant = true;
  clock->holds = [&dialer] { return dialer.in_flight; };
  auto guild = make_guild("north.example", nullptr, counting_dialer(dialer));
  dialer.shutdown = std::shared_ptr<WatchValue<bool>>(guild, &guild->shutdown_signal());
  change_peer(*guild, [](GuildPeerEntry& e) { e.config.auto_reconnect = false; });
  spawn_guild_peer_outbound(io.get_executor(), guild, "south.example", peer(*guild).wake);
  io.run_for(200ms);
  EXPECT_EQ(dialer.dials, 1) << "no timed retry without auto-reconnect";
  EXPECT_EQ(guild->peer_status("south.example").state, PeerState::Idle);

  ASSERT_TRUE(guild->request_connect("south.example"));
  io.restart();
  io.run_for(10s);
  EXPECT_EQ(dialer.dials, 2);
  EXPECT_TRUE(clock->instant_sleeps.empty());
}

} // namespace
} // namespace kestrum

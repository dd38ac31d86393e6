// Disconnecting a linked server on request, in the linked network of the fixture: a
// direct link is found by its host or alias in any case (and its port, when given), its
// peer told first (once the link is a minute old), and it leaves with everything behind it; a server only behind a link
// is not linked here; of two disconnects racing for one link, one wins. The link control
// handle answers each of these with its own outcome.

#include "links/admission/linked_server_disconnect.hpp"

#include <utility>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/race.hpp"
#include "links/publish/session_link_ports.hpp"
#include "server/links/runtime/linked_network_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

namespace asio = boost::asio;
using namespace kestrum::race_operators;
using kestrum::race_operators::operator&&;

class LinkedServerDisconnectTest : public LinkedNetworkFixture {
protected:
  DisconnectResult disconnect(const std::string& host, std::optional<std::uint16_t> port,
                              bool notify_peer = true, const std::string& actor = "Admin") {
    return run_coro(io, [&]() -> asio::awaitable<DisconnectResult> {
      co_return co_await disconnect_linked_server(desk, host, actor, port, notify_peer);
    });
  }

  bool north_open() {
    const LinkSession* session = runtime->registry().lock()->session("north");
    return session != nullptr && session->state != LinkSessionState::Closed;
  }
};

TEST_F(LinkedServerDisconnectTest, ANameThatIsNoDirectLinkChangesNothing) {
  struct Case {
    std::string host;
    std::optional<std::uint16_t> port;
    DisconnectResult result;
  };
  const std::vector<Case> cases{
      {"far.example", std::nullopt, {DisconnectOutcome::NotLinked, "far.example"}},
      {"BEYOND.example", std::nullopt, {DisconnectOutcome::NotLinked, "beyond.example"}},
      // A direct link on another port is still a server this network knows.
      {"north.example", 1, {DisconnectOutcome::NotLinked, "north.example"}},
      {"nowhere.example", std::nullopt, {DisconnectOutcome::UnknownServer, ""}},
      {"nowhere.example", 8888, {DisconnectOutcome::UnknownServer, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(disconnect(c.host, c.port), c.result) << c.host;
  }
  EXPECT_TRUE(north_open());
  EXPECT_TRUE(known(20));
  EXPECT_TRUE(runtime_test_received(*north).empty());
  EXPECT_TRUE(runtime_test_received(*east).empty());
}

TEST_F(LinkedServerDisconnectTest, ADirectLinkIsToldThenLeavesWithWhatIsBehindIt) {
  clock_now += kNewLinkSendHold;
  EXPECT_EQ(disconnect("NORTH.Example", 8888),
            (DisconnectResult{DisconnectOutcome::Disconnected, "north.example"}));
  EXPECT_FALSE(north_open());
  EXPECT_FALSE(known(11));
  EXPECT_FALSE(known(20));
  EXPECT_EQ(runtime->registry().lock()->topology().route_of(20), nullptr);
  // The peer hears who took it off; the rest of the network that it left.
  EXPECT_EQ(runtime_test_received(*north), std::vector<std::string>{"8027:Admin"});
  EXPECT_EQ(runtime_test_received(*east), std::vector<std::string>{"8004:north.example"});

  EXPECT_EQ(disconnect("north.example", std::nullopt).outcome, DisconnectOutcome::UnknownServer);
}

TEST_F(LinkedServerDisconnectTest, ALinkYoungerThanAMinuteLeavesUntold) {
  clock_now += kNewLinkSendHold - std::chrono::seconds(1);
  EXPECT_EQ(disconnect("north.example", std::nullopt),
            (DisconnectResult{DisconnectOutcome::Disconnected, "north.example"}));
  EXPECT_FALSE(north_open());
  EXPECT_TRUE(runtime_test_received(*north).empty());
  EXPECT_EQ(runtime_test_received(*east), std::vector<std::string>{"8004:north.example"});
}

TEST_F(LinkedServerDisconnectTest, AnAliasNamesTheLinkAndAWithdrawalNeedNotTellThePeer) {
  runtime->with_publications([](ServerPublicationTable& table) {
    EXPECT_TRUE(table.set_publication_alias("east", 1, 12, "Eastern", true));
  });
  EXPECT_EQ(disconnect("eastern", std::nullopt, false, ""),
            (DisconnectResult{DisconnectOutcome::Disconnected, "east.example"}));
  EXPECT_TRUE(runtime_test_received(*east).empty());
  EXPECT_EQ(runtime_test_received(*north), std::vector<std::string>{"8004:east.example"});
  EXPECT_FALSE(known(30));
  EXPECT_TRUE(north_open());
}

TEST_F(LinkedServerDisconnectTest, OfTwoDisconnectsOfOneLinkTheSecondIsStale) {
  // Old enough for the notice: each disconnect waits a turn for it, so the two meet.
  clock_now += kNewLinkSendHold;
  std::vector<DisconnectOutcome> outcomes;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto one = [&]() -> asio::awaitable<void> {
      outcomes.push_back(
          (co_await disconnect_linked_server(desk, "north.example", "Admin", std::nullopt, true)).outcome);
    };
    co_await (one() && one());
  });
  EXPECT_EQ(outcomes, (std::vector<DisconnectOutcome>{DisconnectOutcome::Disconnected,
                                                      DisconnectOutcome::Stale}));
  EXPECT_EQ(runtime_test_received(*east), std::vector<std::string>{"8004:north.example"});
}

TEST_F(LinkedServerDisconnectTest, TheControlHandleAnswersWhatTheDisconnectFound) {
  SessionLinkPorts ports(runtime);
  const auto drop = [&](std::string host, std::optional<std::uint16_t> port) {
    return run_coro(io, [&] { return ports.disconnect_or_kill(host, true, "Admin", port); });
  };
  // Until the desk is set nothing can be dropped.
  EXPECT_EQ(drop("north.example", std::nullopt), LinkDropResult{});
  ports.set_desk(desk);
  struct Case {
    std::string host;
    std::optional<std::uint16_t> port;
    LinkDropResult result;
  };
  const std::vector<Case> cases{
      {"nowhere.example", std::nullopt, {LinkDropOutcome::NoSuchServer, ""}},
      {"far.example", std::nullopt, {LinkDropOutcome::Refused, ""}},
      {"north.example", 1, {LinkDropOutcome::Refused, ""}},
      // Closed: the host as the link layer knows it.
      {"NORTH.Example", 8888, {LinkDropOutcome::Done, "north.example"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drop(c.host, c.port), c.result) << c.host;
  }
  EXPECT_FALSE(north_open());

  // Of two drops racing for one link (each waiting a turn for its notice), the loser
  // failed, naming the host it found.
  clock_now += kNewLinkSendHold;
  std::vector<LinkDropResult> results;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto one = [&]() -> asio::awaitable<void> {
      LinkDropResult result =
          co_await ports.disconnect_or_kill("east.example", true, "Admin", std::nullopt);
      results.push_back(std::move(result));
    };
    co_await (one() && one());
  });
  EXPECT_EQ(results, (std::vector<LinkDropResult>{{LinkDropOutcome::Done, "east.example"},
                                                  {LinkDropOutcome::Failed, "east.example"}}));
}

} // namespace
} // namespace kestrum::testing

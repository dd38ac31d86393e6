// The link transport as installed in a runtime: every authenticated peer, dialled or
// accepted, leaves the address it goes by in the runtime's address table before it is
// admitted.

#include "links/connect/link_transport_wiring.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

namespace asio = boost::asio;

using LinkTransportWiringTest = LinkRuntimeFixture;

TEST_F(LinkTransportWiringTest, TheAcceptingSideAdmitsThroughTheGivenPort) {
  std::vector<std::string> admitted;
  LinkTransportInputs inputs;
  inputs.console_name = [] { return std::string("HubConsole"); };
  inputs.admit = [&admitted](AuthenticatedLinkPeer peer) -> asio::awaitable<std::uint16_t> {
    admitted.push_back(peer.server_name);
    co_return 2;
  };
  const LinkTransport transport = install_link_transport(runtime, std::move(inputs));
  ASSERT_NE(transport.accepting, nullptr);

  AuthenticatedLinkPeer peer;
  peer.inbound = true;
  peer.server_name = "peer.example";
  peer.host = "10.0.0.5";
  peer.port = 8888;
  EXPECT_EQ(run_coro(io, [&] { return transport.accepting->admit(std::move(peer)); }), 2);
  EXPECT_EQ(admitted, std::vector<std::string>{"peer.example"});
}

TEST_F(LinkTransportWiringTest, TheSupervisorWithdrawsAServerThroughTheDeskThenDropsItsDial) {
  std::vector<std::string> withdrawn;
  std::shared_ptr<LinkAdmissionDesk> given;
  LinkTransportInputs inputs;
  inputs.console_name = [] { return std::string("HubConsole"); };
  inputs.executor = io.get_executor();
  inputs.withdraw = [&](std::shared_ptr<LinkAdmissionDesk> desk,
                        std::string host) -> asio::awaitable<void> {
    given = std::move(desk);
    withdrawn.push_back(std::move(host));
    co_return;
  };
  const LinkTransport transport = install_link_transport(runtime, std::move(inputs));
  ASSERT_NE(transport.desk, nullptr);
  {
    auto guard = runtime->registry().lock();
    guard->topology().add_neighbour("peer.example");
    ASSERT_TRUE(guard->reserve_outbound("peer.example", 3));
  }
  const std::optional<LinkSupervisorParts> parts = runtime->supervisor_parts();
  ASSERT_TRUE(parts.has_value());
  run_coro(io, [&] { return parts->registry->withdraw_server("peer.example"); });
  EXPECT_EQ(withdrawn, std::vector<std::string>{"peer.example"});
  EXPECT_EQ(given, transport.desk);
  EXPECT_EQ(runtime->registry().lock()->reservation("peer.example"), nullptr);
}

TEST_F(LinkTransportWiringTest, WithoutAWithdrawalTheSupervisorOnlyDropsTheDial) {
  LinkTransportInputs inputs;
  inputs.console_name = [] { return std::string("HubConsole"); };
  install_link_transport(runtime, std::move(inputs));
  {
    auto guard = runtime->registry().lock();
    guard->topology().add_neighbour("peer.example");
    ASSERT_TRUE(guard->reserve_outbound("peer.example", 3));
  }
  run_coro(io, [&] { return runtime->supervisor_parts()->registry->withdraw_server("peer.example"); });
  EXPECT_EQ(runtime->registry().lock()->reservation("peer.example"), nullptr);
}

} // namespace
} // namespace kestrum::testing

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

TEST_F(LinkTransportWiringTest, AnAdmittedPeerLeavesTheAddressItGoesBy) {
  std::vector<std::string> admitted;
  LinkTransportInputs inputs;
  inputs.console_name = "HubConsole";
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
  EXPECT_EQ(runtime->link_addresses().names_of("10.0.0.5", 8888),
            std::vector<std::string>{"peer.example"});
}

} // namespace
} // namespace kestrum::testing

#pragma once

// The connection router's link acceptor: an inbound server link's connection, its login
// already read and checked by the router, runs the link connection code's acceptance
// (links/connect/inbound_link_acceptance.hpp) to the end of the link. Thread-safe: every
// connection runs its own acceptance over the shared services.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "intake/connection_intakes.hpp"
#include "links/connect/inbound_link_acceptance.hpp"

namespace kestrum {

class ServerLinkIntake final : public LinkAcceptor {
public:
  explicit ServerLinkIntake(std::shared_ptr<const InboundLinkServices> services)
      : services_(std::move(services)) {}

  // The close reason of the connection: Shutdown when the server's shutdown ended it,
  // Io when a step after the admission failed, PeerClosed otherwise.
  boost::asio::awaitable<SessionError> accept_server_link(LinkLoginStart start) override;

private:
  std::shared_ptr<const InboundLinkServices> services_;
};

} // namespace kestrum

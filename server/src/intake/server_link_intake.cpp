#include "intake/server_link_intake.hpp"

#include <chrono>
#include <utility>

namespace kestrum {

boost::asio::awaitable<SessionError> ServerLinkIntake::accept_server_link(LinkLoginStart start) {
  InboundLinkStart link{std::move(start.stream), std::move(start.login),
                        std::chrono::seconds(start.login_timeout.seconds) +
                            std::chrono::nanoseconds(start.login_timeout.nanoseconds),
                        start.big_endian_headers, std::move(start.shutdown_watch)};
  const std::uint16_t outcome = co_await kestrum::accept_server_link(services_, std::move(link));
  switch (outcome) {
  case link_outcome::Shutdown:
    co_return SessionError::of(SessionError::Kind::Shutdown);
  case link_outcome::StepFailed:
    co_return SessionError::of(SessionError::Kind::Io);
  default:
    co_return SessionError::of(SessionError::Kind::PeerClosed);
  }
}

} // namespace kestrum

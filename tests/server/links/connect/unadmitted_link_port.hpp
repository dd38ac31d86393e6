#pragma once

// An admission port for the connection tests, which stop where a peer has authenticated:
// it writes an accepted link's login reply, then reads and drops the peer's frames until
// the peer closes, a read fails or the stop watch changes. It registers nothing, so an
// accepted link's reservation goes with the connection. The outcome: Shutdown when the
// stop watch ended it, 2 (ran and ended) otherwise, StepFailed when the reply could not
// be written.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "links/connect/link_admission_port.hpp"
#include "links/registry/link_registry.hpp"

namespace kestrum::testing {

inline boost::asio::awaitable<std::uint16_t> drain_unadmitted_link(AuthenticatedLinkPeer& peer) {
  namespace asio = boost::asio;
  using namespace kestrum::race_operators;
  if (peer.login_reply) {
    auto written = co_await write_frame_within(*peer.stream, std::move(*peer.login_reply),
                                               std::chrono::steady_clock::now() + peer.time_limit);
    if (!written || *written) {
      co_return link_outcome::StepFailed;
    }
  }
  const auto max_payload = static_cast<std::uint16_t>(
      std::min<std::size_t>(peer.frame_limit, protocol::kWireMaxPayload));
  auto stopped = [&peer]() -> asio::awaitable<void> {
    if (peer.stop) {
      (void)co_await peer.stop->changed();
    } else {
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  };
  auto drain = [&peer, max_payload]() -> asio::awaitable<void> {
    for (;;) {
      auto frame = co_await read_link_frame_within(*peer.stream, max_payload, peer.big_endian,
                                                   LinkDeadline::max());
      if (!frame || !*frame) {
        co_return;
      }
    }
  };
  const auto ended = co_await (stopped() || drain());
  co_return ended.index() == 0 ? link_outcome::Shutdown : std::uint16_t{2};
}

inline boost::asio::awaitable<std::uint16_t>
run_unadmitted_link(std::shared_ptr<SharedLinkRegistry> registry, AuthenticatedLinkPeer peer) {
  const std::uint16_t outcome = co_await drain_unadmitted_link(peer);
  if (peer.inbound) {
    registry->lock()->cancel_reservation(peer.server_name, peer.generation);
  }
  co_return outcome;
}

inline LinkAdmissionPort unadmitted_link_port(std::shared_ptr<SharedLinkRegistry> registry) {
  return [registry = std::move(registry)](AuthenticatedLinkPeer peer) {
    return run_unadmitted_link(registry, std::move(peer));
  };
}

} // namespace kestrum::testing

#pragma once

// What the tests of the link login exchange share: frames and secrets as the exchange
// carries them, reading and writing frames on loopback, a scripted accepting side, and
// a fixture whose acceptor stands for the peer a dialler reaches.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "async/race.hpp"
#include "links/connect/link_tls.hpp"
#include "links/connect/outbound_link_driver.hpp"
#include "server/links/runtime/loopback_link_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/open_nap_tls_test_support.hpp"

namespace kestrum::link_handshake_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace kestrum::race_operators;
using kestrum::race_operators::operator&&;

inline constexpr std::size_t kHandshakeFrameLimit = 8192;
inline constexpr std::string_view kHandshakePassword = "s3cret";
inline constexpr std::uint16_t kNorthPort = 7001;

inline LinkFrame handshake_frame(std::uint16_t type, std::string_view payload) {
  return *make_link_frame(type, protocol::SharedBytes::copy_of(payload));
}

inline SecretBytes handshake_secret(std::string_view text) {
  std::string owned(text);
  return SecretBytes::take(owned);
}

inline bool handshake_line_has(const testing::CapturedLines& captured, std::string_view needle) {
  for (const std::string& line : captured.lines) {
    if (line.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

inline LinkCertificateResolver handshake_certificates() {
  auto entry = std::make_shared<TlsCertificateEntry>();
  entry->certified_key = testing::test_self_signed_certificate().certified_key;
  return [entry](std::int64_t) -> std::shared_ptr<const TlsCertificateEntry> { return entry; };
}

inline const std::string& handshake_pin() { return testing::test_self_signed_certificate().fingerprint; }

inline asio::awaitable<std::optional<LinkFrame>> handshake_read(LinkStream& stream, bool big_endian) {
  return testing::read_frame_within_or_none(stream, 65535, big_endian, 5s);
}

inline asio::awaitable<void> handshake_send(LinkStream& stream, const LinkFrame& frame, bool big_endian) {
  return testing::write_frame_within_quietly(stream, frame, 65535, big_endian, 5s);
}

// Reads until the other side closes (or a generous limit passes).
inline asio::awaitable<void> handshake_drain(LinkStream& stream) {
  for (;;) {
    const auto frame = co_await handshake_read(stream, true);
    if (!frame) {
      co_return;
    }
  }
}

// One step of a scripted peer: send a frame, or read one (kept in `received`).
struct ScriptStep {
  bool send = true;
  std::uint16_t type = 0;
  std::string payload;
};

struct ScriptedPeerResult {
  std::optional<LinkLogin> login;
  std::vector<LinkFrame> received;
};

// Plays the steps on `stream`, keeping what it reads in `received`; false when the peer
// closed before a step that reads.
inline asio::awaitable<bool> play_script(LinkStream& stream, const std::vector<ScriptStep>& steps,
                                         std::vector<LinkFrame>& received) {
  for (const ScriptStep& step : steps) {
    if (step.send) {
      co_await handshake_send(stream, handshake_frame(step.type, step.payload), true);
      continue;
    }
    auto frame = co_await handshake_read(stream, true);
    if (!frame) {
      co_return false;
    }
    received.push_back(std::move(*frame));
  }
  co_return true;
}

// The accepting side as a script: reads the hello and the login, plays the steps, then
// waits for the dialler to close.
inline asio::awaitable<void> run_scripted_acceptor(tcp::acceptor& acceptor, std::vector<ScriptStep> steps,
                                            ScriptedPeerResult* result) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  PlainLinkStream stream(std::move(socket));
  auto hello = co_await handshake_read(stream, true);
  if (!hello || hello->message_type != 920 || hello->payload.view() != "00") {
    co_return;
  }
  auto login = co_await handshake_read(stream, true);
  if (!login) {
    co_return;
  }
  result->login = parse_link_login(*login, false);
  if (co_await play_script(stream, steps, result->received)) {
    co_await handshake_drain(stream);
  }
}

inline LinkIdentity handshake_identity(std::string name, std::int32_t id, std::string console) {
  return LinkIdentity{std::move(name), "KESTRUM 1.3.20", std::move(console), id};
}

struct DriverRun {
  OutboundLinkResult result = OutboundLinkResult::Failed;
  std::string reason;
  bool tls = false;
  std::optional<LinkIdentity> reply;
  std::vector<std::uint8_t> events;
};

// Runs the driver and drops the link stream it returns, so the peer sees the end.
inline asio::awaitable<void> run_driver(OutboundLinkTarget target, DriverRun* run) {
  auto* events = &run->events;
  target.publish = [events](LinkTopologyEvent event) { events->push_back(event.kind); };
  OutboundLinkOutcome outcome = co_await drive_server_link(std::move(target));
  run->result = outcome.result;
  run->reason = outcome.reason;
  if (outcome.link) {
    run->tls = outcome.link->tls;
    run->reply = outcome.link->reply;
  }
}

struct HandshakeFixture : ::testing::Test {
  asio::io_context io;
  BlockingPool pool{4};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<WatchValue<bool>> stop = std::make_shared<WatchValue<bool>>(false);

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  OutboundLinkTarget target() {
    OutboundLinkTarget t;
    t.time_limit = 2s;
    t.pool = &pool;
    t.dial_address = "127.0.0.1";
    t.host = "South.Example";
    t.port = port();
    t.local = handshake_identity("north.example", 11, "NorthConsole");
    t.local_host = "north.example";
    t.local_port = kNorthPort;
    t.stop = stop->subscribe(io.get_executor());
    t.password = handshake_secret(kHandshakePassword);
    t.frame_limit = kHandshakeFrameLimit;
    return t;
  }

  DriverRun drive(OutboundLinkTarget t, std::vector<ScriptStep> steps, ScriptedPeerResult* peer) {
    DriverRun run;
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      co_await (run_driver(std::move(t), &run) && run_scripted_acceptor(acceptor, std::move(steps), peer));
    });
    return run;
  }
};

} // namespace kestrum::link_handshake_test

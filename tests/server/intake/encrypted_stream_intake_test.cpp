// The encrypted-stream intake on a loopback connection whose hello prefix the router has
// consumed: the handshake's failure line and close reasons, the stop and the time limit,
// and the handshake bytes counted once the session starts.

#include "intake/encrypted_stream_intake.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "e2e/vqs1_test_client.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/loopback_socket_pair.hpp"
#include "session/open_nap_session.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using SessionErrorKind = SessionError::Kind;

const std::string kClientSecret(32, '\x5a');

struct HandshakeCase {
  const char* name;
  std::string sent;   // after the 5 prefix bytes the router took
  bool close_after;   // the client ends its side after sending
  bool stop_first;    // the stop watch is set before the intake starts
  SessionError expected;
  std::vector<std::string> lines;
};

struct IntakeRun {
  SessionError end;
  std::vector<std::string> lines;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

// The client's side of a good handshake: the rest of its hello, then, once the server
// hello is in, the end of its side.
asio::awaitable<void> handshake_then_end(tcp::socket& client) {
  const std::string hello = e2e::vqs1_client_hello(kClientSecret, "0123456789abcdef");
  co_await asio::async_write(client, asio::buffer(hello.substr(5)), asio::use_awaitable);
  std::string server_hello(53, '\0');
  co_await asio::async_read(client, asio::buffer(server_hello), asio::use_awaitable);
  client.shutdown(tcp::socket::shutdown_send);
}

IntakeRun run_intake(const HandshakeCase& c, bool good_client = false) {
  asio::io_context io;
  auto [server, client] = testing::loopback_socket_pair(io);
  const tcp::endpoint peer = server.remote_endpoint();

  if (good_client) {
    asio::co_spawn(io, handshake_then_end(client), asio::detached);
  } else {
    asio::write(client, asio::buffer(c.sent));
    if (c.close_after) {
      client.shutdown(tcp::socket::shutdown_send);
    }
  }
  auto context = OpenNapListenerContext::create(1024, 1028, 1028, SettingsDuration{0, 200'000'000});
  EXPECT_TRUE(context);
  context->activity = std::make_shared<ActivityHistory>();
  const auto counters = context->activity;
  auto channel = SessionEventChannel::create(io.get_executor(), 1);
  EncryptedStreamStart start{std::move(server),
                             std::move(*context),
                             peer,
                             std::nullopt,
                             std::make_shared<ConnectionStopWatch>(c.stop_first),
                             std::move(channel.sender)};

  IntakeRun run{SessionError::of(SessionErrorKind::Io), {}, 0, 0};
  ScopedDiagnosticSink sink([&run](std::string_view line) {
    if (line.starts_with("KESTRUM_VQS1")) {
      run.lines.emplace_back(line);
    }
  });
  auto intake = make_encrypted_stream_intake(SessionServicesHandles{});
  run.end = testing::run_coro(io, [&] { return intake->serve_encrypted_stream(std::move(start)); });
  run.received = count_since_start(counters->received_bytes);
  run.sent = count_since_start(counters->transmitted_bytes);
  return run;
}

TEST(EncryptedStreamIntake, FailedHandshakesStopsAndTimeLimits) {
  const std::string good = e2e::vqs1_client_hello(kClientSecret, "0123456789abcdef").substr(5);
  const std::string weak = std::string(32, '\0') + "0123456789abcdef";
  const SessionError framing = SessionError::rejected(ProtocolRejection::Framing);
  const HandshakeCase cases[] = {
      {"a low-order key",
       weak,
       false,
       false,
       framing,
       {"KESTRUM_VQS1_HANDSHAKE_FAILED ip=127.0.0.1 error=weak-key\n"}},
      {"a hello cut short",
       good.substr(0, 47),
       true,
       false,
       framing,
       {"KESTRUM_VQS1_HANDSHAKE_FAILED ip=127.0.0.1 error=io\n"}},
      {"a hello that never completes",
       good.substr(0, 47),
       false,
       false,
       SessionError::of(SessionErrorKind::LoginTimeout),
       {}},
      {"a stop wins over a complete hello",
       good,
       false,
       true,
       SessionError::of(SessionErrorKind::Shutdown),
       {}},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const IntakeRun run = run_intake(c);
    EXPECT_EQ(run.end, c.expected) << error_debug(run.end);
    EXPECT_EQ(run.lines, c.lines);
    EXPECT_EQ(run.received, 0U);
    EXPECT_EQ(run.sent, 0U);
  }
}

TEST(EncryptedStreamIntake, AHandshakeCountsItsHellosAndHandsOverToTheSession) {
  const HandshakeCase c{
      "a good hello", "", false, false, SessionError::of(SessionErrorKind::PeerClosed), {}};
  const IntakeRun run = run_intake(c, true);
  EXPECT_TRUE(run.lines.empty());
  // The client ended its side without a frame: the session saw nothing beyond the hellos.
  EXPECT_EQ(run.received, 53U);
  EXPECT_GE(run.sent, 53U);
  EXPECT_NE(run.end, SessionError::rejected(ProtocolRejection::Framing)) << error_debug(run.end);
}

} // namespace
} // namespace kestrum

#include "admin/live/events_socket.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "admin/auth_lease_checks.hpp"
#include "async/erased_websocket_transport.hpp"
#include "persistence/admin/admin_credential.hpp"
#include "persistence/admin/admin_sign_in.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "server/support/open_nap_tls_test_support.hpp"
#include "server/support/operation_log_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ip = asio::ip;
using namespace std::chrono_literals;

// The client's connection, plain or TLS, behind one type, so that the client's WebSocket
// is one Beast stack: a second one, over a TLS stream of its own, would be a sixth of
// its batch's code.
using ClientTransport = ErasedWebsocketTransport<ip::tcp::socket>;
template <class Stream>
using ClientTransportOver = ErasedWebsocketTransportOver<ip::tcp::socket, Stream>;

using ClientSocket = websocket::stream<ClientTransport&>;

// A client connection to `port`, plain or, given a context, through TLS.
asio::awaitable<std::unique_ptr<ClientTransport>> connect_client(unsigned short port,
                                                                 asio::ssl::context* tls) {
  const auto executor = co_await asio::this_coro::executor;
  const ip::tcp::endpoint server(ip::make_address("127.0.0.1"), port);
  if (tls == nullptr) {
    ip::tcp::socket socket(executor);
    co_await socket.async_connect(server, asio::use_awaitable);
    co_return std::make_unique<ClientTransportOver<ip::tcp::socket>>(std::move(socket));
  }
  asio::ssl::stream<ip::tcp::socket> stream(executor, *tls);
  co_await stream.next_layer().async_connect(server, asio::use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return std::make_unique<ClientTransportOver<asio::ssl::stream<ip::tcp::socket>>>(
      std::move(stream));
}

// What the client saw: the server's text messages in order, the Pings, and how the
// connection ended (a close code and reason, or none when it was dropped).
struct SocketTranscript {
  std::vector<std::string> texts;
  std::size_t pings = 0;
  bool closed = false; // a close frame came
  std::uint16_t close_code = 0;
  std::string close_reason;
  bool ended = false; // the connection ended (closed or dropped) within the run
  std::chrono::milliseconds ended_after{0};
};

// One step of a scripted client: send a text (or a binary message), then read for
// `read_for` (or stay silent, not reading, for that long).
struct ClientStep {
  std::string send;
  bool binary = false;
  std::chrono::milliseconds read_for{200};
  bool silent = false;
  std::function<void()> before = {}; // run before the step's message goes out
};

class EventsSocketTest : public ::testing::Test {
protected:
  EventsSocketTest() {
    state_.timings.heartbeat = 100ms;
    state_.timings.idle_limit = 300ms;
    state_.timings.send_limit = 2s;
    state_.sources.pool = &pool_;
    state_.sources.log_heartbeat = 10s;
  }

  void SetUp() override {
    db_.emplace(Database::open(dir_.file("main.sqlite")).value());
    ASSERT_TRUE(store_admin_access_policy(
        *db_, true, AdminExposure::Loopback,
        StoredAdminCredential{"Admin", hash_password("pw").value()}, "test"));
    fingerprint_ = check_admin_sign_in(*db_, "Admin", "pw").value()->password_hash_digest;
  }

  std::shared_ptr<RealtimeHub> start_hub() {
    RealtimeHubInputs inputs;
    inputs.process_samples = samples_;
    hub_.emplace(RealtimeHub::start(io().get_executor(), std::move(inputs)));
    return hub_->hub;
  }

  // A signed-in administrator's lease from loopback.
  std::shared_ptr<const AuthLease> session_lease() {
    session_ = std::make_shared<SessionLease>(db_->auth_revision_clock(),
                                              std::chrono::steady_clock::now() + 1h,
                                              steady_admin_clock());
    EXPECT_TRUE(session_->confirm(db_->auth_revision_clock()->current()));
    return std::make_shared<const AuthLease>(
        *db_, permits_, &pool_, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 50000), nullptr,
        AuthenticatedAdmin{"Admin", fingerprint_}, session_, 1h, std::chrono::steady_clock::now());
  }

  asio::io_context& io() { return oplog_.io; }

  // Serves one connection through the route's hand-over and runs the scripted client.
  SocketTranscript run(std::vector<ClientStep> steps) {
    SocketTranscript transcript;
    ip::tcp::acceptor acceptor(io(), ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    const unsigned short port = acceptor.local_endpoint().port();
    std::shared_ptr<const AuthLease> lease = lease_ ? lease_ : session_lease();
    bool server_done = false;
    asio::co_spawn(io(), serve(acceptor, lease, server_done), asio::detached);
    asio::co_spawn(io(), client(port, std::move(steps), transcript), asio::detached);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!(server_done && client_done_) && std::chrono::steady_clock::now() < give_up) {
      io().restart();
      io().run_for(10ms);
    }
    EXPECT_TRUE(server_done && client_done_) << "the socket did not end";
    return transcript;
  }

  // The route's answer to a client's upgrade request, which must switch protocols.
  AdminResponse answer_upgrade(const http::request<http::string_body>& upgrade,
                               std::shared_ptr<const AuthLease> lease) {
    AdminRequest request;
    request.method = "GET";
    request.headers = static_cast<const http::fields&>(upgrade);
    request.lease = std::move(lease);
    AdminResponse response = open_events_socket(state_, request);
    EXPECT_EQ(response.status, 101u);
    return response;
  }

  // Reads the client's upgrade request from `stream` and hands the stream over as the
  // route's answer says, through `hand_over` (the plain or the TLS hand-over).
  template <class Stream, class HandOver>
  asio::awaitable<void> upgrade_and_hand_over(Stream stream, std::shared_ptr<const AuthLease> lease,
                                              HandOver AdminResponse::*hand_over) {
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    co_await http::async_read(stream, buffer, upgrade, asio::use_awaitable);
    AdminResponse response = answer_upgrade(upgrade, std::move(lease));
    if (response.*hand_over) {
      co_await (response.*hand_over)(std::move(stream), std::move(upgrade));
    }
  }

  asio::awaitable<void> serve(ip::tcp::acceptor& acceptor, std::shared_ptr<const AuthLease> lease,
                              bool& done) {
    beast::tcp_stream stream(co_await acceptor.async_accept(asio::use_awaitable));
    co_await upgrade_and_hand_over(std::move(stream), std::move(lease), &AdminResponse::hand_over);
    done = true;
  }

  asio::awaitable<void> client(unsigned short port, std::vector<ClientStep> steps,
                               SocketTranscript& transcript) {
    const auto executor = co_await asio::this_coro::executor;
    const std::unique_ptr<ClientTransport> transport = co_await connect_client(port, nullptr);
    ClientSocket ws(*transport);
    co_await ws.async_handshake("127.0.0.1", "/api/v1/events/ws", asio::use_awaitable);
    ws.control_callback([&transcript](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) {
        ++transcript.pings;
      }
    });
    const auto opened = std::chrono::steady_clock::now();
    beast::flat_buffer buffer;
    asio::steady_timer timer(executor);
    bool reading = false;
    bool read_done = false;
    boost::system::error_code read_error;
    // One read outstanding at a time, kept across steps.
    auto read_one = [&]() -> asio::awaitable<void> {
      reading = true;
      auto [error, bytes] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)bytes;
      reading = false;
      read_done = true;
      read_error = error;
    };
    for (ClientStep& step : steps) {
      if (step.before) {
        step.before();
      }
      if (!step.send.empty() && !transcript.ended) {
        ws.binary(step.binary);
        auto [error, bytes] =
            co_await ws.async_write(asio::buffer(step.send), asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        (void)error;
      }
      if (step.silent) {
        timer.expires_after(step.read_for);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      const auto until = std::chrono::steady_clock::now() + step.read_for;
      while (!transcript.ended && std::chrono::steady_clock::now() < until) {
        if (!reading) {
          read_done = false;
          asio::co_spawn(executor, read_one(), asio::detached);
        }
        timer.expires_after(5ms);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!read_done) {
          continue;
        }
        read_done = false;
        if (read_error) {
          transcript.ended = true;
          transcript.ended_after =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
          transcript.closed = read_error == websocket::error::closed;
          transcript.close_code = static_cast<std::uint16_t>(ws.reason().code);
          transcript.close_reason = std::string(ws.reason().reason.c_str());
          break;
        }
        transcript.texts.push_back(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
      }
    }
    boost::system::error_code ignored;
    (void)transport->lowest().close(ignored);
    while (reading) {
      timer.expires_after(5ms);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    client_done_ = true;
  }

  testing::OperationLogFixture oplog_;
  testing::ScratchDir dir_;
  std::optional<Database> db_;
  CredentialFingerprint fingerprint_{};
  AsyncSemaphore permits_ = AsyncSemaphore::create(4).value();
  BlockingPool pool_{2};
  std::shared_ptr<WatchValue<ProcessSample>> samples_ =
      std::make_shared<WatchValue<ProcessSample>>(ProcessSample{});
  std::optional<RealtimeHub::Started> hub_;
  std::shared_ptr<SessionLease> session_;
  std::shared_ptr<const AuthLease> lease_;
  EventsSocketState state_;
  bool client_done_ = false;
};

bool is_metrics_frame(const std::string& text) {
  return text.starts_with(R"({"type":"metrics","data":{)");
}

TEST_F(EventsSocketTest, RequestsThatCloseTheSocket) {
  struct CloseCase {
    std::string text;
    bool binary;
    std::uint16_t code;
    std::string reason;
  };
  const std::vector<CloseCase> cases{
      {"not json", false, 1008, "invalid_request"},
      {R"({"subscribe":"metrics"})", false, 1008, "invalid_request"},
      {R"({"subscribe":null})", false, 1008, "invalid_request"},
      {R"({"subscribe":["metrics"],"extra":[]})", false, 1008, "invalid_request"},
      {R"({"subscribe":["topics"]})", false, 1008, "invalid_request"},
      {R"({"subscribe":["metrics"]})", true, 1003, "text_only"},
  };
  start_hub();
  state_.sources.hub = hub_->hub;
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.text);
    client_done_ = false;
    const SocketTranscript seen = run({ClientStep{c.text, c.binary, 500ms}});
    EXPECT_TRUE(seen.texts.empty()) << seen.texts.front();
    EXPECT_TRUE(seen.closed);
    EXPECT_EQ(seen.close_code, c.code);
    EXPECT_EQ(seen.close_reason, c.reason);
  }
}

TEST_F(EventsSocketTest, MessagesUpTo4096BytesAreReadLongerOnesEndTheSocket) {
  start_hub();
  state_.sources.hub = hub_->hub;
  std::string limit = R"({"subscribe":["metrics"]})";
  limit.insert(1, 4096 - limit.size(), ' ');
  ASSERT_EQ(limit.size(), 4096u);
  SocketTranscript seen = run({ClientStep{limit, false, 300ms}});
  ASSERT_EQ(seen.texts.size(), 1u);
  EXPECT_TRUE(is_metrics_frame(seen.texts[0])) << seen.texts[0];

  client_done_ = false;
  seen = run({ClientStep{limit + " ", false, 500ms}});
  EXPECT_TRUE(seen.texts.empty());
  EXPECT_TRUE(seen.ended);
  // No close of the socket's own: only the WebSocket layer's "message too big".
  EXPECT_TRUE(!seen.closed || seen.close_code == 1009) << seen.close_code;
}

TEST_F(EventsSocketTest, MetricsTopicRequests) {
  const std::shared_ptr<RealtimeHub> hub = start_hub();
  state_.sources.hub = hub;
  std::uint64_t viewers = 99;
  const SocketTranscript seen = run({
      ClientStep{"{}"},
      ClientStep{R"({"subscribe":[],"unsubscribe":[]})"},
      ClientStep{R"({"subscribe":["metrics","metrics"]})"},
      ClientStep{R"([["metrics"]])", false, 200ms, false, [&] { viewers = hub->subscribers(); }},
      ClientStep{R"({"unsubscribe":["metrics"]})"},
      ClientStep{"", false, 50ms, false, [&] { EXPECT_EQ(hub->subscribers(), 0u); }},
  });
  EXPECT_EQ(viewers, 1u); // the repeated topic left one subscription
  ASSERT_GE(seen.texts.size(), 3u);
  EXPECT_TRUE(is_metrics_frame(seen.texts[0])) << seen.texts[0];
  EXPECT_EQ(seen.texts[0], seen.texts[1]);
  EXPECT_TRUE(is_metrics_frame(seen.texts[2])) << seen.texts[2];
}

TEST_F(EventsSocketTest, TopicsWithoutASourceAnswerUnavailableInOrder) {
  start_hub();
  state_.sources.hub = hub_->hub;
  const SocketTranscript seen = run({ClientStep{R"({"subscribe":["metrics","log","channel"]})"}});
  ASSERT_EQ(seen.texts.size(), 3u);
  EXPECT_TRUE(is_metrics_frame(seen.texts[0])) << seen.texts[0];
  EXPECT_EQ(seen.texts[1],
            R"({"type":"unavailable","data":{"error":"observability_unavailable","stream":"log"}})");
  EXPECT_EQ(seen.texts[2],
            R"({"type":"unavailable","data":{"error":"console_channel_unavailable","stream":"channel"}})");
  EXPECT_FALSE(seen.ended);
}

TEST_F(EventsSocketTest, LogAndChannelTopicsCarryTheirEvents) {
  state_.sources.log = *oplog_.log;
  auto feed = new_console_channel_feed();
  state_.sources.channel = [feed](std::shared_ptr<WakeBell> bell) {
    return std::optional<ConsoleChannelReceiver>(feed->subscribe_with(std::move(bell)));
  };
  const SocketTranscript seen = run({
      ClientStep{R"({"subscribe":["log","channel"]})", false, 300ms},
      ClientStep{"", false, 300ms, false,
                 [&] {
                   ASSERT_TRUE(oplog_.log->record(LoginAccepted{
                       "alice", "client 1.0", parse_ip_address("192.0.2.9").value(), std::nullopt}));
                   feed->publish(ConsoleChannelEvent{ConsoleChannelEventKind::Private, "", "bob",
                                                     "hi \"there\""});
                 }},
      // Unsubscribing first, then subscribing, restarts the feed with a new snapshot.
      ClientStep{R"({"subscribe":["log"],"unsubscribe":["log"]})", false, 300ms},
  });
  ASSERT_EQ(seen.texts.size(), 4u) << ::testing::PrintToString(seen.texts);
  EXPECT_EQ(seen.texts[0], R"({"type":"log_snapshot","data":[]})");
  std::vector<std::string> live{seen.texts[1], seen.texts[2]};
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live[0],
            R"({"type":"channel_message","data":{"channel":"","kind":"private","sender":"bob","text":"hi \"there\""}})");
  EXPECT_TRUE(live[1].starts_with(R"({"type":"log","data":{)")) << live[1];
  EXPECT_NE(live[1].find("\"actor\":\"alice\""), std::string::npos) << live[1];
  EXPECT_TRUE(seen.texts[3].starts_with(R"({"type":"log_snapshot","data":[{)")) << seen.texts[3];
}

TEST_F(EventsSocketTest, HeartbeatPingsAndTheIdleDrop) {
  // A reading client answers every Ping, so it stays.
  SocketTranscript seen = run({ClientStep{"", false, 700ms}});
  EXPECT_FALSE(seen.ended);
  EXPECT_GE(seen.pings, 4u);
  EXPECT_TRUE(seen.texts.empty());

  // A client that neither reads nor sends is dropped at the first tick 300 ms after its
  // last message, without a close frame.
  client_done_ = false;
  seen = run({ClientStep{"", false, 600ms, true}, ClientStep{"", false, 200ms}});
  EXPECT_TRUE(seen.ended);
  EXPECT_FALSE(seen.closed);
}

TEST_F(EventsSocketTest, ASignedOutSessionClosesAtTheNextMessage) {
  const SocketTranscript seen = run({
      ClientStep{"", false, 150ms},
      ClientStep{"", false, 400ms, false, [&] { session_->end(); }},
  });
  EXPECT_TRUE(seen.closed);
  EXPECT_EQ(seen.close_code, 1008);
  EXPECT_EQ(seen.close_reason, "admin_authentication_required");
}

TEST_F(EventsSocketTest, ShutdownClosesWithGoingAway) {
  auto shutdown = make_shutdown_watch();
  state_.shutdown = shutdown;
  const SocketTranscript seen = run({
      ClientStep{"", false, 50ms},
      ClientStep{"", false, 400ms, false, [&] { shutdown->set(true); }},
  });
  EXPECT_TRUE(seen.closed);
  EXPECT_EQ(seen.close_code, 1001);
  EXPECT_EQ(seen.close_reason, "server_stopping");
}

TEST_F(EventsSocketTest, TheRouteRefusesWithoutALeaseOrAnUpgrade) {
  const EventsSocketState& state = state_;
  AdminRequest request;
  request.method = "GET";
  request.headers.set(http::field::connection, "keep-alive, Upgrade");
  request.headers.set(http::field::upgrade, "websocket");
  request.headers.set(http::field::sec_websocket_version, "13");
  request.headers.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(open_events_socket(state, request).status, 401u);
  request.lease = session_lease();
  const AdminResponse upgraded = open_events_socket(state, request);
  EXPECT_EQ(upgraded.status, 101u);
  EXPECT_TRUE(static_cast<bool>(upgraded.hand_over));
  EXPECT_TRUE(static_cast<bool>(upgraded.tls_hand_over));
  const std::vector<std::pair<http::field, std::string>> breaks{
      {http::field::connection, "keep-alive"},
      {http::field::upgrade, "h2c"},
      {http::field::sec_websocket_version, "8"},
      {http::field::sec_websocket_key, ""},
  };
  for (const auto& [field, value] : breaks) {
    AdminRequest broken = request;
    broken.headers.set(field, value);
    SCOPED_TRACE(value);
    EXPECT_EQ(open_events_socket(state, broken).status, 400u);
  }
}

// The socket is served the same over a TLS connection's hand-over: the upgrade is
// answered through the TLS session and a binary message closes it with 1003.
TEST_F(EventsSocketTest, ATlsConnectionIsServedLikeAPlainOne) {
  const auto runtime = testing::test_tls_runtime();
  SSL_CTX_up_ref(runtime->config.get());
  asio::ssl::context server_tls(runtime->config.get());
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  client_tls.set_verify_mode(asio::ssl::verify_none);
  ip::tcp::acceptor acceptor(io(), ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  const std::shared_ptr<const AuthLease> lease = session_lease();
  bool server_done = false;
  bool client_done = false;
  std::uint16_t close_code = 0;
  std::string close_reason;

  auto serve_tls = [&]() -> asio::awaitable<void> {
    AdminTlsStream stream(beast::tcp_stream(co_await acceptor.async_accept(asio::use_awaitable)),
                          server_tls);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await upgrade_and_hand_over(std::move(stream), lease, &AdminResponse::tls_hand_over);
    server_done = true;
  };
  auto tls_client = [&]() -> asio::awaitable<void> {
    const std::unique_ptr<ClientTransport> transport = co_await connect_client(port, &client_tls);
    ClientSocket ws(*transport);
    co_await ws.async_handshake("127.0.0.1", "/api/v1/events/ws", asio::use_awaitable);
    ws.binary(true);
    co_await ws.async_write(asio::buffer(std::string("x")), asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      auto [error, bytes] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)bytes;
      buffer.consume(buffer.size());
      if (error) {
        EXPECT_EQ(error, websocket::error::closed) << error.message();
        break;
      }
    }
    close_code = static_cast<std::uint16_t>(ws.reason().code);
    close_reason = std::string(ws.reason().reason.c_str());
    client_done = true;
  };
  asio::co_spawn(io(), serve_tls(), asio::detached);
  asio::co_spawn(io(), tls_client(), asio::detached);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!(server_done && client_done) && std::chrono::steady_clock::now() < give_up) {
    io().restart();
    io().run_for(10ms);
  }
  ASSERT_TRUE(server_done && client_done) << "the socket did not end";
  EXPECT_EQ(close_code, 1003u);
  EXPECT_EQ(close_reason, "text_only");
}

TEST(ConsoleChannelEventJson, EveryKindHasItsWord) {
  using Kind = ConsoleChannelEventKind;
  const std::vector<std::pair<Kind, std::string_view>> kinds{
      {Kind::Public, "public"},  {Kind::Emote, "emote"}, {Kind::Joined, "joined"},
      {Kind::Parted, "parted"},  {Kind::Topic, "topic"}, {Kind::Notice, "notice"},
      {Kind::Private, "private"}};
  for (const auto& [kind, word] : kinds) {
    EXPECT_EQ(console_channel_event_json(ConsoleChannelEvent{kind, "#音楽", "花子", "こんにちは"}),
              std::string(R"({"channel":"#音楽","kind":")") + std::string(word) +
                  R"(","sender":"花子","text":"こんにちは"})");
  }
  // A number the enumeration does not name is told as an ordinary public line.
  EXPECT_EQ(console_channel_event_json(ConsoleChannelEvent{static_cast<Kind>(200), "", "a", "b"}),
            R"({"channel":"","kind":"public","sender":"a","text":"b"})");
}

} // namespace
} // namespace kestrum

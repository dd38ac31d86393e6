// The administration's events socket through the real binary, with a signed-in
// administrator: the three topics carry a metrics document, a scripted client's login
// and its private message to the console user; signing out from another client ends the
// live streams and closes the socket with 1008; stopping the server closes it with 1001.

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace admin_events_socket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

const std::string kPassword = "events socket 7";

struct AdminCookie {
  std::string cookie;        // "kestrum_admin_session=<token>"
  std::string session_lines; // the cookie and the CSRF header
};

// A WebSocket client of the events socket; every read waits at most 30 s.
class EventsClient {
public:
  EventsClient(unsigned short port, const std::string& cookie) : ws_(io_) {
    asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(server);
    const timeval limit{30, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator([host, cookie](websocket::request_type& request) {
      request.set("Origin", "http://" + host);
      request.set("Cookie", cookie);
    }));
    ws_.handshake(host, "/api/v1/events/ws", error_);
  }

  [[nodiscard]] bool open() const { return !error_; }
  void send(const std::string& text) { ws_.write(asio::buffer(text), error_); }

  // Reads messages until one contains `text` (true) or the socket ends (false).
  bool read_until(const std::string& text) {
    while (!ended_) {
      beast::flat_buffer buffer;
      ws_.read(buffer, error_);
      if (error_) {
        ended_ = true;
        closed_ = error_ == websocket::error::closed;
        return false;
      }
      received_.push_back(beast::buffers_to_string(buffer.data()));
      if (received_.back().find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Reads until the socket ends; the close code, or none when it was dropped.
  std::optional<std::uint16_t> close_code() {
    while (read_until("\x01no such text\x01")) {
    }
    if (!closed_) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(ws_.reason().code);
  }
  [[nodiscard]] std::string close_reason() const { return std::string(ws_.reason().reason.c_str()); }
  [[nodiscard]] std::string transcript() const {
    std::string all = error_.message() + "\n";
    for (const std::string& text : received_) {
      all += text.substr(0, 200) + "\n";
    }
    return all;
  }

private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  boost::system::error_code error_;
  bool ended_ = false;
  bool closed_ = false;
  std::vector<std::string> received_;
};

class AdminEventsSocketTest : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("admin-events-socket", [](unsigned short port) {
      return open_nap_settings_sql(port, "") + no_reconnect_cooldown_sql();
    });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
    const std::string set = set_admin_password(admin_port_, kPassword);
    ASSERT_NE(set.find(R"("passwordConfigured":true)"), std::string::npos) << set;
  }

  AdminCookie sign_in() const {
    const std::string answer = admin_sign_in(admin_port_, kPassword);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    const std::string cookie = "kestrum_admin_session=" + between(answer, "kestrum_admin_session=", ';');
    return AdminCookie{cookie, admin_session_lines(answer)};
  }

  unsigned short admin_port_ = 0;
};

TEST_F(AdminEventsSocketTest, TopicsCarryEventsAndSigningOutClosesTheSocket) {
  const AdminCookie admin = sign_in();
  // Without the session the upgrade is refused before the handler.
  EventsClient refused(admin_port_, "kestrum_admin_session=00");
  EXPECT_FALSE(refused.open());

  EventsClient socket(admin_port_, admin.cookie);
  ASSERT_TRUE(socket.open()) << socket.transcript();
  socket.send(R"({"subscribe":["metrics","log","channel"]})");
  ASSERT_TRUE(socket.read_until(R"({"type":"metrics","data":{)")) << socket.transcript();
  ASSERT_TRUE(socket.read_until(R"({"type":"log_snapshot","data":[)")) << socket.transcript();

  const auto client = logged_in("watcher");
  EXPECT_TRUE(socket.read_until(R"("messageKey":"login.accepted","actor":"watcher")"))
      << socket.transcript();
  client->send(frame_bytes(205, "Admin hello console"));
  EXPECT_TRUE(socket.read_until(
      R"({"type":"channel_message","data":{"channel":"","kind":"private","sender":"watcher","text":"hello console"}})"))
      << socket.transcript();

  HttpStream metrics(admin_port_, "GET /api/v1/realtime/metrics HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(admin_port_) + "\r\nCookie: " + admin.cookie + "\r\n\r\n");
  ASSERT_TRUE(metrics.read_until("event: metrics\n", 10s)) << metrics.received();

  // Another client signs the same session out.
  const std::string out = admin_call(admin_port_, "POST", "/api/v1/auth/logout", admin.session_lines);
  ASSERT_TRUE(out.starts_with("HTTP/1.1 204 ")) << out;
  const std::optional<std::uint16_t> code = socket.close_code();
  EXPECT_EQ(code, std::optional<std::uint16_t>(1008)) << socket.transcript();
  EXPECT_EQ(socket.close_reason(), "admin_authentication_required");
  // The stream ends with its last chunk.
  EXPECT_TRUE(metrics.read_until("\r\n0\r\n\r\n", 30s)) << metrics.received();
}

TEST_F(AdminEventsSocketTest, StoppingTheServerClosesWithGoingAway) {
  const AdminCookie admin = sign_in();
  EventsClient socket(admin_port_, admin.cookie);
  ASSERT_TRUE(socket.open()) << socket.transcript();
  socket.send(R"({"subscribe":["metrics"]})");
  ASSERT_TRUE(socket.read_until(R"({"type":"metrics","data":{)")) << socket.transcript();
  server_->signal(SIGTERM);
  EXPECT_EQ(socket.close_code(), std::optional<std::uint16_t>(1001)) << socket.transcript();
  EXPECT_EQ(socket.close_reason(), "server_stopping");
  const auto result = server_->wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  server_.reset();
}

} // namespace
} // namespace admin_events_socket
} // namespace kestrum::e2e

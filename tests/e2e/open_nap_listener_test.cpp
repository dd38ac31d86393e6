// The OpenNap listener of the real `serve`: a client on loopback whose first frame is a
// login is logged in and held, one whose first bytes are refused is closed at once, and
// a stop ends the server in order while a logged-in client is still connected. A port
// another program held at the start is served from the next save of the listener page
// once it is free, and a save while it is still held is refused. An endpoint moved to
// another address on its own port (a wildcard and one address of it) is served at once.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The three OpenNap settings sections of a server that listens on 127.0.0.1:`port` only.
std::string settings_sql(unsigned short port) {
  const std::string listeners =
      R"({"endpoints":[{"address":"127.0.0.1","port":)" + std::to_string(port) + "}]}";
  const std::string runtime =
      R"({"serverFqdn":"e2e.example","maxSessions":4,"maxPayload":8192,)"
      R"("loginTimeoutMillis":5000,"protocolLocale":"en","allowUnregistered":true,)"
      R"("commonPassword":{"mode":"disabled"},"unregisteredLevel":1,"announcementEnabled":false})";
  return app_settings_row("open_nap_listeners", listeners) +
         app_settings_row("open_nap_runtime", runtime) + server_identity_row();
}

TEST(OpenNapListenerEndToEnd, FirstFramesAreRoutedOnLoopback) {
  const auto scratch = fs::canonical(fresh_scratch("open-nap-listener"));
  const fs::path root = scratch / "root";
  const auto init = init_data_root(root);
  ASSERT_EQ(init.exit_code, 0) << init.err;
  const unsigned short port = free_loopback_port();
  sqlite_exec(root / "main.sqlite", settings_sql(port));

  ChildProcess server(kestrum_binary(),
                      {"serve", "--data-root", root.string(), "--admin-bind", "127.0.0.1:0"},
                      scratch);
  ASSERT_TRUE(wait_for_err(server, kVersionLine)) << server.err_so_far();
  // The run holds its own share directory, which its own sweep finds in use.
  EXPECT_TRUE(wait_for_err(server, "KESTRUM_SHARE_TEMP_STALE_CLEANUP removed=0 in_use=1 "
                                   "legacy_kept=0 unknown_kept=0 warning_count=0\n",
                           10s))
      << server.err_so_far();
  std::size_t run_directories = 0;
  for (const auto& entry : fs::directory_iterator(root / "kestrum-server")) {
    if (entry.is_directory() && fs::exists(entry.path() / "kestrum.lock")) {
      ++run_directories;
    }
  }
  EXPECT_EQ(run_directories, 1U);

  // A login is accepted and the session is held open. (Before logins reached the
  // runtime nothing answered a login, so it stayed open unanswered; now the server
  // admits unregistered users, so the login is answered and the session stays.)
  Client held(port);
  ASSERT_TRUE(held.connected());
  // Data port 0 (firewalled): nothing to probe, so no probe line in the log below.
  held.send(frame_bytes(2, "nick secret 0 \"e2e client\" 0"));
  EXPECT_FALSE(held.closed_within(300ms));

  struct Refused {
    std::string name;
    std::string bytes;
  };
  // The login after "00" comes with big-endian header words.
  const std::string login = "e2e.example 8888 peer.example 19 7 Root soft Root 7";
  std::string big_endian_login{static_cast<char>(login.size() >> 8),
                               static_cast<char>(login.size() & 0xFF), '\x1f', '\x40'};
  big_endian_login += login;
  const Refused refused[] = {
      {"a legacy link preamble other than \"00\"", frame_bytes(920, "0")},
      {"\"00\" and a link login from a server not configured here",
       frame_bytes(920, "00") + big_endian_login},
      {"a header over the payload limit", std::string("\xff\xff\x02\x00", 4)},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    Client client(port);
    ASSERT_NO_FATAL_FAILURE(send_and_expect_closed(client, r.bytes, 5s));
  }

  // The stop ends the held session and the server in order.
  server.signal(SIGINT);
  EXPECT_TRUE(held.closed_within(10s));
  const auto result = server.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The held login wrote its endpoint line (its ports vary) and, from the loopback
  // address with no external address known, the unresolved address conversion.
  std::string err = without_incidental_lines(result.err);
  const std::string endpoint = "KESTRUM_LOGIN_ENDPOINT user=nick ip=127.0.0.1 peer_port=";
  const std::size_t at = err.find(endpoint);
  ASSERT_NE(at, std::string::npos) << err;
  const std::size_t end = err.find('\n', at);
  EXPECT_NE(err.find(" client=e2e client link_speed=0 data_port=0", at), std::string::npos);
  err.erase(at, end + 1 - at);
  // The link login got as far as its dialect line before it was refused unconfigured.
  EXPECT_EQ(err, listening_line(listening_port(result.err)) + kVersionLine +
                     "KESTRUM_LOCAL2GLOBAL_UNRESOLVED user=nick from=127.0.0.1\n"
                     "KESTRUM_SERVER_LINK_DIALECT direction=inbound host=e2e.example port=8888 "
                     "network_build=19 dialect=RozuzUdo24 version=soft\n"
                     "KESTRUM_SERVER_LINK_REJECTED error_id=not-configured direction=inbound "
                     "host=e2e.example port=8888\n");
  // The run's share directory went with the orderly end; only the guard file stays.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root / "kestrum-server")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"kestrum-temp.lock"});
}

class OpenNapListenerSaveEndToEnd : public OpenNapServerTest {};

TEST_F(OpenNapListenerSaveEndToEnd, APortHeldAtTheStartIsServedFromTheNextSave) {
  boost::asio::io_context io;
  auto blocker = std::make_unique<boost::asio::ip::tcp::acceptor>(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short held = blocker->local_endpoint().port();
  start_server("listener-held-port", [held](unsigned short port) {
    return open_nap_settings_sql(port, "") +
           "UPDATE app_settings SET json_value = json_set(json_value, '$.endpoints[1]', "
           "json('{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(held) +
           "}')) WHERE section = 'open_nap_listeners';";
  });
  const unsigned short admin = listening_port(server_->err_so_far());
  ASSERT_NE(admin, 0) << server_->err_so_far();
  const auto status = [admin] {
    return http_body(admin_call(admin, "GET", "/api/v1/status/open-nap-listeners"));
  };
  const std::string held_entry = R"({"address":"127.0.0.1","port":)" + std::to_string(held);
  EXPECT_NE(status().find(held_entry + R"(,"state":"error","errorId":"OPENNAP_BIND_FAILED"})"),
            std::string::npos)
      << status();
  const std::string body = R"({"endpoints":[{"address":"127.0.0.1","port":)" +
                           std::to_string(port_) + "}," + held_entry +
                           R"(}],"maxSessions":8,"loginTimeoutSeconds":20,"maxConnectionsPerIp":3,)"
                           R"("maxNewLoginsPerMinute":0,"reconnectCooldownEnabled":true})";
  const auto save = [&] {
    const std::string page = http_body(admin_call(admin, "GET", "/api/v1/admin/settings/listener"));
    const std::string revision = between(page, R"("revision":)", '}');
    return admin_call(admin, "PUT", "/api/v1/admin/settings/listener",
                      "If-Match: \"" + revision + "\"\r\n", body);
  };

  // Still held: the save cannot serve the port, and says so.
  const std::string refused = save();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 409 ")) << refused;
  EXPECT_EQ(http_body(refused), R"({"error":"listener_bind_failed","settingsSaved":true})");

  // Freed: the next save takes the port up, and a client logs in there.
  blocker.reset();
  const std::string saved = save();
  EXPECT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
  EXPECT_NE(status().find(held_entry + R"(,"state":"listening","errorId":null})"),
            std::string::npos)
      << status();
  EXPECT_NE(status().find(R"("dataPlaneState":"online")"), std::string::npos) << status();
  Client there(held);
  EXPECT_EQ(login_answer(there, "arrival", "x"), 3);
}

// Whether something accepts a TCP connection on `address`:`port` now.
bool accepts(const std::string& address, unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::make_address(address), port}, error);
  return !error;
}

// Whether this machine can listen on the IPv6 loopback address.
bool has_ipv6_loopback() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code error;
  (void)acceptor.open(boost::asio::ip::tcp::v6(), error);
  if (!error) {
    (void)acceptor.bind({boost::asio::ip::address_v6::loopback(), 0}, error);
  }
  return !error;
}

// 127.0.0.1:p to 0.0.0.0:p and back (and [::1]:p to [::]:p): the socket of the old address
// holds the port so that the new one cannot be bound beside it, so it is closed first and
// the new one served at once; where another program holds the port under another of its
// addresses, the old address is served again and the save answered 409, as for any port
// another program holds.
TEST_F(OpenNapListenerSaveEndToEnd, AnAddressMovedOnItsOwnPortIsServedAtOnce) {
  start_server("listener-same-port",
               [](unsigned short port) { return open_nap_settings_sql(port, ""); });
  const unsigned short admin = listening_port(server_->err_so_far());
  ASSERT_NE(admin, 0) << server_->err_so_far();
  const std::string port = std::to_string(port_);
  const auto save = [&](const std::string& endpoints, bool ipv6) {
    const std::string page = http_body(admin_call(admin, "GET", "/api/v1/admin/settings/listener"));
    const std::string revision = between(page, R"("revision":)", '}');
    const std::string body =
        R"({"endpoints":[)" + endpoints +
        R"(],"maxSessions":8,"loginTimeoutSeconds":20,"maxConnectionsPerIp":8,)"
        R"("maxNewLoginsPerMinute":0,"reconnectCooldownEnabled":false,"listenIpv6":)" +
        (ipv6 ? "true}" : "false}");
    return admin_call(admin, "PUT", "/api/v1/admin/settings/listener",
                      "If-Match: \"" + revision + "\"\r\n", body);
  };
  const auto status = [admin] {
    return http_body(admin_call(admin, "GET", "/api/v1/status/open-nap-listeners"));
  };
  const auto endpoint = [&](const std::string& address) {
    return R"({"address":")" + address + R"(","port":)" + port + "}";
  };
  const auto listening = [&](const std::string& address) {
    return R"({"address":")" + address + R"(","port":)" + port +
           R"(,"state":"listening","errorId":null})";
  };

  struct Move {
    std::string name;
    std::string endpoints;
    bool ipv6 = false;
    std::vector<std::string> served;    // the status lists these endpoints listening
    std::vector<std::string> reached;   // a connection to these addresses is taken
    std::vector<std::string> unreached; // and to these it is not
    bool needs_ipv6 = false;
    bool keeps_127_0_0_1 = false; // a session that came in there goes on
  };
  const std::vector<Move> moves{
      {.name = "to the wildcard",
       .endpoints = endpoint("0.0.0.0"),
       .served = {"0.0.0.0"},
       .reached = {"127.0.0.1", "127.0.0.2"},
       .unreached = {}},
      {.name = "back to one address",
       .endpoints = endpoint("127.0.0.1"),
       .served = {"127.0.0.1"},
       .reached = {"127.0.0.1"},
       .unreached = {"127.0.0.2"}},
      {.name = "to the wildcard with its IPv6 twin",
       .endpoints = endpoint("0.0.0.0"),
       .ipv6 = true,
       .served = {"0.0.0.0"},
       .reached = {"127.0.0.2", "::1"},
       .unreached = {},
       .needs_ipv6 = true},
      {.name = "the twin's port to the IPv6 loopback, the wildcard's to the IPv4 one",
       .endpoints = endpoint("::1") + "," + endpoint("127.0.0.1"),
       .ipv6 = true,
       .served = {"::1", "127.0.0.1"},
       .reached = {"::1", "127.0.0.1"},
       .unreached = {"127.0.0.2"},
       .needs_ipv6 = true},
      {.name = "back to the IPv4 loopback alone",
       .endpoints = endpoint("127.0.0.1"),
       .served = {"127.0.0.1"},
       .reached = {"127.0.0.1"},
       .unreached = {"::1", "127.0.0.2"},
       .keeps_127_0_0_1 = true},
  };
  const bool ipv6 = has_ipv6_loopback();
  for (const Move& move : moves) {
    if (move.needs_ipv6 && !ipv6) {
      continue;
    }
    SCOPED_TRACE(move.name);
    Client before(port_);
    ASSERT_EQ(login_answer(before, "stayed", "x"), 3);
    const std::string saved = save(move.endpoints, move.ipv6);
    EXPECT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved << status();
    for (const std::string& address : move.served) {
      EXPECT_NE(status().find(listening(address)), std::string::npos) << status();
    }
    EXPECT_NE(status().find(R"("dataPlaneState":"online")"), std::string::npos) << status();
    for (const std::string& address : move.reached) {
      EXPECT_TRUE(accepts(address, port_)) << address;
    }
    for (const std::string& address : move.unreached) {
      EXPECT_FALSE(accepts(address, port_)) << address;
    }
    Client there(port_);
    EXPECT_EQ(login_answer(there, "mover", "x"), 3);
    // A session that came in through an endpoint that stopped ended with it.
    if (move.keeps_127_0_0_1) {
      EXPECT_TRUE(whois(before, "stayed").has_value());
    } else {
      EXPECT_TRUE(before.closed_within(10s));
    }
  }

  // Another program listens on 127.0.0.2 with this port: the wildcard cannot be had,
  // the loopback address serves again, and so does every save until the port is free.
  boost::asio::io_context io;
  auto blocker = std::make_unique<boost::asio::ip::tcp::acceptor>(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), port_));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string refused = save(endpoint("0.0.0.0"), false);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 409 ")) << refused;
    EXPECT_EQ(http_body(refused), R"({"error":"listener_bind_failed","settingsSaved":true})");
    EXPECT_NE(status().find(R"("endpoints":[)" + listening("127.0.0.1") + "]"), std::string::npos)
        << status();
    Client there(port_);
    EXPECT_EQ(login_answer(there, "stayer", "x"), 3);
  }
  blocker.reset();
  const std::string saved = save(endpoint("0.0.0.0"), false);
  EXPECT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
  EXPECT_NE(status().find(listening("0.0.0.0")), std::string::npos) << status();
  EXPECT_TRUE(accepts("127.0.0.2", port_));
}

} // namespace
} // namespace kestrum::e2e

// Users of a linked server are served as users here are: a user on south asked about
// with 8113 on north gets the figures north knows of him, not "not online", and a
// registered user who logs in on south while her first terminal is on north, from
// another address, is told of that terminal, as it is told of the new one over the link.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_users_served_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRitaHex = "52495441000000000000000000000077";

// A client connected to `port` from the loopback address `source` (127.0.0.2 and so on:
// another address than the other clients'); unconnected when that fails.
Client client_from(const char* source, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
    ::close(fd);
    return Client::adopt(-1, false);
  }
  return Client::adopt(fd, false);
}

// The 404 lines `client` is told within 30 s, up to the second that begins with "IP address".
std::vector<std::string> multi_login_lines(Client& client) {
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const Frame& frame : client.frames(1, 500ms)) {
      if (frame.type == 404 && (frame.payload.starts_with("Multi-login") || !lines.empty())) {
        lines.push_back(frame.payload);
        if (lines.size() == 2) {
          return lines;
        }
      }
    }
  }
  return lines;
}

class LinkedUsersServedEndToEnd : public NorthSouthLinkedTest {
protected:
  bool linked() {
    return wait_for_count(*north_, "KESTRUM_SERVER_LINK_DIALECT direction=outbound host=south.example", 1);
  }
};

TEST_F(LinkedUsersServedEndToEnd, TheFiguresOfAUserOnTheLinkedServerAnswer8113) {
  start(*south_);
  start(*north_);
  ASSERT_TRUE(linked()) << north_->err();
  Client bob(south_->port);
  log_in(bob, "bob", *south_);
  Client alice(north_->port);
  log_in(alice, "alice", *north_);
  ASSERT_TRUE(whois_becomes(alice, "bob", "\"Remote")) << north_->err();

  // South tells no share figures of bob over the link: they are 0 to north.
  alice.send(frame_bytes(8113, "BOB"));
  EXPECT_EQ(alice.drain(), (std::vector<Frame>{{8113, "bob 0 0 0 0"}})) << north_->err();
  alice.send(frame_bytes(8113, "nobody"));
  EXPECT_EQ(alice.drain(), (std::vector<Frame>{{404, "user nobody is not online"}}));
}

TEST_F(LinkedUsersServedEndToEnd, AMultiLoginAcrossTheLinkIsToldToBothTerminals) {
  const std::string multi_login = app_settings_row("multi_login", R"({"enabled":true})");
  sqlite_exec(north_->database(),
              multi_login + sealed_registered_account_sql(*north_, kRitaHex, "Rita", 1));
  sqlite_exec(south_->database(),
              multi_login + sealed_registered_account_sql(*south_, kRitaHex, "Rita", 1));
  start(*south_);
  start(*north_);
  ASSERT_TRUE(linked()) << north_->err();
  Client watcher(south_->port);
  log_in(watcher, "watcher", *south_);

  Client first = client_from("127.0.0.2", north_->port);
  ASSERT_TRUE(first.connected());
  ASSERT_EQ(login_answer(first, "Rita", "e2e-secret"), 3) << north_->err();
  ASSERT_TRUE(whois_becomes(watcher, "Rita", "\"Remote")) << south_->err();
  (void)first.until_quiet();

  // The login by hand: the notice is part of the greeting, which login_answer drops.
  Client second(south_->port);
  second.send(frame_bytes(2, "Rita e2e-secret 0 \"e2e client 1.0\" 3"));
  // The new terminal hears of the one on north, and the one on north of the new one.
  const std::vector<std::string> told_here = multi_login_lines(second);
  ASSERT_EQ(told_here.size(), 2U) << south_->err();
  EXPECT_EQ(told_here[0], "Multi-login: different IP address");
  EXPECT_TRUE(told_here[1].starts_with("IP address: 127.0.0.2 / Last login: ")) << told_here[1];
  const std::vector<std::string> told_there = multi_login_lines(first);
  ASSERT_EQ(told_there.size(), 2U) << north_->err() << south_->err();
  EXPECT_EQ(told_there[0], "Multi-login: different IP address");
  EXPECT_TRUE(told_there[1].starts_with("IP address: 127.0.0.1 / Last login: ")) << told_there[1];
}

} // namespace
} // namespace linked_users_served_test
} // namespace kestrum::e2e

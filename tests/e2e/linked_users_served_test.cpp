// Users of a linked server are served as users here are: a user on south asked about
// with 8113 on north gets the figures north knows of him, not "not online"; what south
// reports of its users and files is what north's operators and users see; and a
// registered user who logs in on south while her first terminal is on north, from
// another address, is told of that terminal, as it is told of the new one over the link;
// a whois of her tells both terminals, and so does a browse of an operator's files; what
// she writes on north is copied to her terminals on south in the form each client reads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
constexpr const char* kMonaHex = "4d4f4e41000000000000000000000078";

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

  // Rita registered at `level` on both servers with multi-login on (and `north_rows` more
  // on north), both servers started and linked.
  void start_with_rita_on_both(int level, const std::string& north_rows = {}) {
    const std::string multi_login = app_settings_row("multi_login", R"({"enabled":true})");
    sqlite_exec(north_->database(),
                multi_login + sealed_registered_account_sql(*north_, kRitaHex, "Rita", level) +
                    north_rows);
    sqlite_exec(south_->database(),
                multi_login + sealed_registered_account_sql(*south_, kRitaHex, "Rita", level));
    start(*south_);
    start(*north_);
    ASSERT_TRUE(linked()) << north_->err();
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

// What south reports of itself and of its users is what north shows: its users and
// files in an operator's ">server links" as in north's own statistics, and a user's file
// count in a whois, whose status names no shared size, since the link carries none.
TEST_F(LinkedUsersServedEndToEnd, WhatTheLinkedServerReportsIsShownAsReported) {
  sqlite_exec(north_->database(), sealed_registered_account_sql(*north_, kMonaHex, "Mona", 2));
  start(*south_);
  Client bob(south_->port);
  offer_share_done(bob);
  log_in(bob, "bob", *south_);
  bob.send(frame_bytes(100, "\"C:\\music\\one.mp3\" 0123456789abcdef0123456789abcdef 1000000 128 44100 300") +
           frame_bytes(100, "\"C:\\music\\two.mp3\" 0123456789abcdef0123456789abcdef 1000000 128 44100 300"));
  share_done(bob);
  // South's console and bob, with bob's two files.
  bob.send(frame_bytes(214, ""));
  ASSERT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{214, "2 2 0"}}));

  start(*north_);
  ASSERT_TRUE(linked()) << north_->err();
  Client mona(north_->port);
  ASSERT_EQ(login_answer(mona, "Mona", "e2e-secret"), 3) << north_->err();
  ASSERT_NO_FATAL_FAILURE(join_channel(mona, "#ops"));
  (void)mona.until_quiet();
  ASSERT_TRUE(whois_becomes(mona, "bob", "\"Remote")) << north_->err();
  const std::optional<std::string> bob_seen = whois(mona, "bob");
  ASSERT_TRUE(bob_seen);
  EXPECT_NE(bob_seen->find(" \"Remote\" 2 0 0 "), std::string::npos) << *bob_seen;
  (void)mona.until_quiet();

  mona.send(frame_bytes(402, "#ops >server links"));
  const std::optional<Frame> line = next_frame_where(
      mona, [](const Frame& frame) { return frame.payload.find("users=") != std::string::npos; }, 10s);
  ASSERT_TRUE(line) << north_->err();
  EXPECT_NE(line->payload.find("south.example:"), std::string::npos) << *line;
  EXPECT_TRUE(line->payload.ends_with(", users=2/2")) << *line;

  // North's own figures add south's: north's console and Mona, and south's two and two.
  (void)mona.until_quiet();
  mona.send(frame_bytes(214, ""));
  EXPECT_EQ(mona.frames(1, 10s), (std::vector<Frame>{{214, "4 2 0"}}));

  // North's online list shows bob's two files and no byte total, which the link never
  // told, rather than 0 bytes.
  const unsigned short admin_port = listening_port(north_->err());
  ASSERT_NE(admin_port, 0) << north_->err();
  const std::string listed =
      http_body(admin_call(admin_port, "GET", "/api/v1/admin/users/online?filter=bob"));
  EXPECT_NE(listed.find(R"("name":"bob","levelName":"User","level":1,"sharedFileCount":2,)"
                        R"("sharedBytes":null,)"),
            std::string::npos)
      << listed;
}

TEST_F(LinkedUsersServedEndToEnd, AMultiLoginAcrossTheLinkIsToldToBothTerminals) {
  ASSERT_NO_FATAL_FAILURE(start_with_rita_on_both(1));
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

// Rita on both servers: a whois of her on south tells her terminal there and, over the
// link, the one on north.
TEST_F(LinkedUsersServedEndToEnd, AWhoisReachesTheTerminalsOnBothServers) {
  ASSERT_NO_FATAL_FAILURE(start_with_rita_on_both(1));
  Client watcher(south_->port);
  log_in(watcher, "watcher", *south_);
  Client first = client_from("127.0.0.2", north_->port);
  ASSERT_TRUE(first.connected());
  ASSERT_EQ(login_answer(first, "Rita", "e2e-secret"), 3) << north_->err();
  ASSERT_TRUE(whois_becomes(watcher, "Rita", "\"Remote")) << south_->err();
  Client second(south_->port);
  ASSERT_EQ(login_answer(second, "Rita", "e2e-secret"), 3) << south_->err();
  (void)first.until_quiet();
  (void)second.until_quiet();

  Client asker(south_->port);
  log_in(asker, "asker", *south_);
  asker.send(frame_bytes(603, "Rita"));
  const std::string told = "User asker (127.0.0.1) has requested your information.";
  const auto told_to = [&told](Client& terminal) {
    return std::ranges::any_of(frames_until_holding(terminal, 404, told, 10s),
                               [&told](const Frame& frame) { return holds(frame, 404, told); });
  };
  EXPECT_TRUE(told_to(second)) << south_->err();
  EXPECT_TRUE(told_to(first)) << north_->err() << south_->err();
}

// Rita, a moderator, on both servers: Mona browsing her files from north tells her
// terminal there and, over the link, the one on south; once south's terminal hides
// browse notices, only north's.
TEST_F(LinkedUsersServedEndToEnd, ABrowseOfAnOperatorReachesHerTerminalsOnBothServers) {
  ASSERT_NO_FATAL_FAILURE(
      start_with_rita_on_both(2, sealed_registered_account_sql(*north_, kMonaHex, "Mona", 2)));
  Client mona(north_->port);
  ASSERT_EQ(login_answer(mona, "Mona", "e2e-secret"), 3) << north_->err();
  Client first = client_from("127.0.0.2", north_->port);
  ASSERT_TRUE(first.connected());
  ASSERT_EQ(login_answer(first, "Rita", "e2e-secret"), 3) << north_->err();
  Client second(south_->port);
  ASSERT_EQ(login_answer(second, "Rita", "e2e-secret"), 3) << south_->err();
  // North knows of the terminal on south once its whois lists both addresses.
  ASSERT_TRUE(whois_becomes(mona, "Rita", "127.0.0.2,127.0.0.1")) << north_->err();
  (void)mona.until_quiet();

  const std::string told = "Moderator Mona (127.0.0.1) is browsing your shared files.";
  const auto told_to = [&told](Client& terminal) {
    return std::ranges::any_of(frames_until_holding(terminal, 404, told, 10s),
                               [&told](const Frame& frame) { return holds(frame, 404, told); });
  };
  // Whether Mona's browse of Rita comes to its end (213).
  const auto browse = [&mona] {
    mona.send(frame_bytes(211, "Rita"));
    return std::ranges::any_of(frames_until_holding(mona, 213, "Rita", 10s),
                               [](const Frame& frame) { return holds(frame, 213, "Rita"); });
  };
  ASSERT_TRUE(browse()) << north_->err();
  EXPECT_TRUE(told_to(first)) << north_->err();
  EXPECT_TRUE(told_to(second)) << north_->err() << south_->err();

  // South's terminal hides browse notices; its message to Mona, sent over the same link
  // after the mode change, says north has applied it.
  second.send(frame_bytes(10203, "-BROWSE"));
  second.send(frame_bytes(10203, ""));
  const std::vector<Frame> modes = frames_until_holding(second, 10203, "", 10s);
  ASSERT_TRUE(std::ranges::any_of(modes, [](const Frame& frame) {
    return frame.type == 10203 && frame.payload.find("BROWSE") == std::string::npos;
  })) << south_->err();
  second.send(frame_bytes(205, "Mona mode set"));
  ASSERT_TRUE(holds_frame(frames_until_holding(mona, 205, "mode set", 10s),
                          Frame{205, "Rita mode set"}))
      << north_->err() << south_->err();

  ASSERT_TRUE(browse()) << north_->err();
  EXPECT_TRUE(told_to(first)) << north_->err();
  // A whois notice, sent over the link after the browse notice would have been, marks
  // the point by which it would have come.
  mona.send(frame_bytes(603, "Rita"));
  const std::vector<Frame> later =
      frames_until_holding(second, 404, "Mona (127.0.0.1) has requested your information.", 10s);
  EXPECT_TRUE(any_payload_holds(later, "has requested your information.")) << south_->err();
  EXPECT_FALSE(any_payload_holds(later, told)) << south_->err();
}

// Rita writes to Bob from north: her terminal on south that asked for the extension's
// copies gets 9320; the plain client beside it gets an ordinary private message naming
// Bob as the directory shows him.
TEST_F(LinkedUsersServedEndToEnd, AMessageWrittenOnNorthIsCopiedToRitasTerminalsOnSouth) {
  ASSERT_NO_FATAL_FAILURE(start_with_rita_on_both(1));
  Client bob(north_->port);
  log_in(bob, "Bob", *north_);
  Client first = client_from("127.0.0.2", north_->port);
  ASSERT_TRUE(first.connected());
  ASSERT_EQ(login_answer(first, "Rita", "e2e-secret"), 3) << north_->err();
  // Each terminal on south is known on north once north's terminal is told of it.
  Client plain(south_->port);
  ASSERT_EQ(login_answer(plain, "Rita", "e2e-secret"), 3) << south_->err();
  ASSERT_EQ(multi_login_lines(first).size(), 2U) << north_->err() << south_->err();
  Client extended(south_->port);
  extended.send(frame_bytes(9200, "1 9320"));
  ASSERT_EQ(extended.frames(1, 10s), (std::vector<Frame>{{9201, "1 9320"}}));
  ASSERT_EQ(login_answer(extended, "Rita", "e2e-secret"), 3) << south_->err();
  ASSERT_EQ(multi_login_lines(first).size(), 2U) << north_->err() << south_->err();
  (void)bob.until_quiet();
  (void)first.until_quiet();
  (void)plain.until_quiet();
  (void)extended.until_quiet();

  first.send(frame_bytes(205, "bob see you at eight"));
  EXPECT_TRUE(holds_frame(frames_until_holding(bob, 205, "eight", 10s),
                          Frame{205, "Rita see you at eight"}))
      << north_->err();
  const std::vector<Frame> to_plain = frames_until_holding(plain, 205, "eight", 10s);
  EXPECT_TRUE(holds_frame(to_plain, Frame{205, "Bob see you at eight"})) << south_->err();
  EXPECT_FALSE(std::ranges::any_of(to_plain, [](const Frame& frame) { return frame.type == 9320; }))
      << south_->err();
  EXPECT_TRUE(holds_frame(frames_until_holding(extended, 9320, "eight", 10s),
                          Frame{9320, "bob see you at eight"}))
      << south_->err();
}

} // namespace
} // namespace linked_users_served_test
} // namespace kestrum::e2e

// The level of an unregistered login against the real `serve` on loopback: with Leech
// stored, a login without an account is a Leech from its login on (the operators are
// told, a whois says so, its searches and browses answer only their end, its download,
// queue and direct-browse requests are refused, its ignore list holds what a User's
// does), and the level saved on the login page goes to the next unregistered login, not
// to one already in.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace unregistered_level {
namespace {

using namespace std::chrono_literals;

const std::string kPagePassword = "level page pass 4";
const std::string kSong = "C:\\music\\song one.mp3";

class UnregisteredLevelEndToEnd : public OpenNapServerTest {
protected:
  // Unregistered logins are Leeches; Alice (a registered User) shares, Boss (an Admin)
  // watches; an ignore list holds one name below Moderator.
  void SetUp() override {
    start_server("unregistered-level", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
             runtime_settings_sql({{"unregisteredLevel", "0"}, {"maxIgnoreListEntries", "1"}}) +
             registered_account_sql("5A0000000000000000000000000000C1", "Alice", 1) +
             registered_account_sql("5A0000000000000000000000000000C2", "Boss", 3);
    });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  // `nick` logged in with a reachable data port, its greeting and what follows read.
  Client user(const std::string& nick, const std::string& password = "x") {
    Client client(port_);
    EXPECT_EQ(login_answer(client, nick, password, data_ports_.open()), 3)
        << nick << server_->err_so_far();
    return client;
  }

  // Alice, sharing kSong (written before this answers).
  Client sharing_alice() {
    Client alice(port_);
    offer_share_done(alice);
    EXPECT_EQ(login_answer(alice, "Alice", "e2e-secret", data_ports_.open()), 3);
    alice.send(frame_bytes(100, "\"" + kSong + "\" 0123456789abcdef0123456789abcdef 123456 "
                                "128 44100 300"));
    share_done(alice);
    return alice;
  }

  // Saves the login page with `level` ("user" or "leech") as a signed-in administrator.
  std::string save_unregistered_level(const std::string& level) {
    const std::string set = set_admin_password(admin_port_, kPagePassword);
    EXPECT_TRUE(set.starts_with("HTTP/1.1 200 ")) << set;
    const std::string signed_in = admin_sign_in(admin_port_, kPagePassword);
    EXPECT_TRUE(signed_in.starts_with("HTTP/1.1 200 ")) << signed_in;
    const std::string session = admin_session_lines(signed_in);
    const std::string page = admin_call(admin_port_, "GET", "/api/v1/admin/settings/login", session);
    EXPECT_NE(page.find(R"("unregisteredLevel":"leech")"), std::string::npos) << page;
    const std::string revision = between(page, R"("revision":)", ',');
    return admin_call(admin_port_, "PUT", "/api/v1/admin/settings/login",
                      session + "If-Match: \"" + revision + "\"\r\n",
                      R"({"allowUnregistered":true,"allowTwoByteUsername":false,)"
                      R"("multiLoginEnabled":false,"unregisteredLevel":")" +
                          level + R"(","commonPasswordEnabled":false,"commonPassword":""})");
  }

  unsigned short admin_port_ = 0;
  LoopbackDataPorts data_ports_;
};

TEST_F(UnregisteredLevelEndToEnd, AnUnregisteredLoginIsALeech) {
  Client boss = user("Boss", "e2e-secret");
  Client alice = sharing_alice();
  (void)boss.until_quiet();
  Client drifter = user("drifter");

  // The operators are told of a Leech's login, and a whois says Leech.
  EXPECT_EQ(boss.drain(), (std::vector<Frame>{{404, "e2e.example set drifter to level 0 (Leech)"}}));
  EXPECT_TRUE(whois_becomes(boss, "drifter", "\"Leech\""));
  (void)drifter.until_quiet(); // told of Boss's whois

  // A search and a browse answer only their end.
  drifter.send(frame_bytes(200, "FILENAME CONTAINS \"song\""));
  EXPECT_EQ(frames_until(drifter, 202), (std::vector<Frame>{{202, ""}}));
  drifter.send(frame_bytes(211, "Alice"));
  EXPECT_EQ(frames_until(drifter, 213), (std::vector<Frame>{{213, "Alice"}}));

  // A download, a queue request and a direct browse are refused before Alice hears of them.
  drifter.send(frame_bytes(203, "Alice \"" + kSong + "\""));
  EXPECT_EQ(drifter.frames(2, 10s),
            (std::vector<Frame>{{609, "Alice \"" + kSong + "\""},
                                {404, "You are a Leech. This server does not allow Leech users "
                                      "to request downloads"}}));
  drifter.send(frame_bytes(205, "Alice // WantQueue"));
  EXPECT_EQ(drifter.frames(2, 10s),
            (std::vector<Frame>{{609, "Alice"},
                                {404, "You are a Leech. This server does not allow Leech users "
                                      "to queue transfers"}}));
  drifter.send(frame_bytes(640, "Alice"));
  EXPECT_EQ(drifter.frames(1, 10s),
            (std::vector<Frame>{{642, "Alice \"permission denied: you are a leech\""}}));
  EXPECT_TRUE(alice.until_quiet().empty());

  // The ignore list holds the one name a User's would.
  drifter.send(frame_bytes(322, "one") + frame_bytes(322, "two"));
  EXPECT_EQ(drifter.frames(2, 10s), (std::vector<Frame>{{322, "one"}, {324, "two"}}));
}

TEST_F(UnregisteredLevelEndToEnd, TheSavedLevelGoesToTheNextUnregisteredLogin) {
  Client alice = sharing_alice();
  Client before = user("before");
  const std::string saved = save_unregistered_level("user");
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
  EXPECT_NE(saved.find(R"("unregisteredLevel":"user")"), std::string::npos) << saved;

  // The next unregistered login is a User and finds Alice's file.
  Client after = user("after");
  std::vector<Frame> found = search_until(after, "FILENAME CONTAINS \"song\"", 1);
  EXPECT_EQ(payloads_of(found, 201).size(), 1U) << ::testing::PrintToString(found);
  EXPECT_TRUE(whois_becomes(after, "after", "\"User\""));
  // The login made before the change stays a Leech.
  before.send(frame_bytes(200, "FILENAME CONTAINS \"song\""));
  EXPECT_EQ(frames_until(before, 202), (std::vector<Frame>{{202, ""}}));
  EXPECT_TRUE(whois_becomes(after, "before", "\"Leech\""));
}

} // namespace
} // namespace unregistered_level
} // namespace kestrum::e2e

// Login refusals against the real `serve` that no other test meets: a refused data port,
// a trap port, client software the server does not take or blocks by rule, a nickname
// that fails beside a blocked client, a disabled account, the console's name in another
// case, a name held from another address, a ban that ran out while the server ran, and
// the reconnect cooldown after an unusable name and after a reserved one.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

// Two block rules: a prefix rule with its own message and an exact rule without one.
const std::string kClientBlockRulesSql = runtime_settings_sql(
    {{"clientBlockRules",
      R"(json('[{"enabled":true,"pattern":"BadClient","matchMode":"prefix","rejectionMessage":"no bad clients","comment":""},)"
      R"({"enabled":true,"pattern":"Quiet","matchMode":"exact","rejectionMessage":"","comment":""}]'))"},
     {"blockTransferPort", "json('true')"},
     {"enableTrapPort", "json('true')"}});

class LoginRefusalPathsEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    trap_port_ = free_loopback_port();
    start_server("login-refusal-paths", [this](unsigned short port) {
      const std::string listeners = R"({"endpoints":[{"address":"127.0.0.1","port":)" +
                                    std::to_string(port) +
                                    R"(},{"address":"127.0.0.1","port":)" +
                                    std::to_string(trap_port_) + "}]}";
      return boss_without_cooldown_sql(port, "5A000000000000000000000000000041") +
             app_settings_row("open_nap_listeners", listeners, true) + kClientBlockRulesSql +
             runtime_settings_sql({{"trapPorts", "json('[" + std::to_string(trap_port_) + "]')"}}) +
             registered_account_sql("5A000000000000000000000000000042", "Off", 1) +
             "UPDATE users SET enabled = 0 WHERE username = 'Off';";
    });
  }

  unsigned short trap_port_ = 0;
};

struct LoginRefusalCase {
  const char* what;
  std::string nick;
  std::string password;
  unsigned short data_port;
  std::string client;
  bool on_trap_port;
  // The refusal's text (message 0), or empty: the connection is closed without one.
  std::string refusal;
};

TEST_F(LoginRefusalPathsEndToEnd, EachRefusalHasItsTextOrNone) {
  const std::vector<LoginRefusalCase> cases{
      {"refused data port", "u1", "pw", 6699, "e2e client 1.0", false,
       "This server does not allow data port 6699."},
      {"trap port", "u2", "pw", 0, "e2e client 1.0", true,
       "You are connecting to a port that must not be used."},
      {"two-character client", "u3", "pw", 0, "ab", false, "Invalid client software."},
      {"client named console", "u4", "pw", 0, "Console", false, "Invalid client software."},
      {"client short once trimmed", "u5", "pw", 0, "  ab  ", false, "Invalid client software."},
      {"client with a control character", "u6", "pw", 0, "x\x01yz", false,
       "Invalid client software."},
      {"blocked client, the rule's message", "u7", "pw", 0, "BadClient 2.0", false,
       "no bad clients"},
      {"blocked client, the catalogue's text", "u8", "pw", 0, "Quiet", false,
       "software Quiet is blocked."},
      {"invalid nickname beside a blocked client", "bad!nick", "pw", 0, "BadClient", false,
       "no bad clients"},
      {"invalid nickname alone", "bad!nick", "pw", 0, "e2e client 1.0", false,
       "Invalid user name: bad!nick"},
      {"disabled account", "Off", "e2e-secret", 0, "e2e client 1.0", false, ""},
      {"the console's name", "admin", "pw", 0, "e2e client 1.0", false,
       "Another user with this name is online"},
  };
  // Six at a time (the server takes eight connections): a refused connection is closed
  // some seconds after its refusal.
  for (std::size_t first = 0; first < cases.size(); first += 6) {
    const std::size_t end = std::min(cases.size(), first + 6);
    std::vector<Client> clients;
    for (std::size_t i = first; i < end; ++i) {
      const LoginRefusalCase& row = cases[i];
      clients.emplace_back(row.on_trap_port ? trap_port_ : port_);
      ASSERT_TRUE(clients.back().connected()) << row.what;
      clients.back().send(frame_bytes(2, row.nick + " " + row.password + " " +
                                             std::to_string(row.data_port) + " \"" + row.client +
                                             "\" 3"));
    }
    for (std::size_t i = first; i < end; ++i) {
      const LoginRefusalCase& row = cases[i];
      SCOPED_TRACE(row.what);
      Client& client = clients[i - first];
      const std::vector<Frame> got = client.frames(1, 20s);
      if (row.refusal.empty()) {
        EXPECT_EQ(got, std::vector<Frame>{});
      } else {
        EXPECT_EQ(got, (std::vector<Frame>{{0, row.refusal}})) << server_->err_so_far();
      }
      EXPECT_TRUE(client.closed_within(20s));
    }
  }
  // None of them left the server unable to take the next login.
  Client fine(port_);
  EXPECT_EQ(login_answer(fine, "u9", "pw"), 3);
}

TEST_F(LoginRefusalPathsEndToEnd, ANameHeldFromAnotherAddressIsRefusedAndItsHolderTold) {
  Client holder(port_);
  ASSERT_EQ(login_answer(holder, "dup", "pw1"), 3);
  (void)holder.until_quiet();
  Client other = Client::from(port_, 0x7f000002);
  EXPECT_EQ(login_answer(other, "dup", "pw1"), 0);
  EXPECT_TRUE(holds_frame(frames_until_holding(holder, 404, "trying to use your nic", 20s),
                          Frame{404, "Someone (e2e client 1.0,127.0.0.2) is trying to use your nic"}));
}

TEST_F(LoginRefusalPathsEndToEnd, ABanThatRanOutIsLiftedAtTheNextLoginAndTheOperatorsTold) {
  Client boss(port_);
  ASSERT_EQ(login_answer(boss, "Boss", "e2e-secret"), 3);
  (void)boss.until_quiet();
  // A one-hour ban on victim that ran out an hour ago, stored while the server runs.
  const long long now = static_cast<long long>(std::time(nullptr));
  sqlite_exec(root_ / "main.sqlite",
              "INSERT INTO ban_entries VALUES (X'51000000000000000000000000000001', 'victim', NULL, "
              "'2026-01-01T00:00:00Z', '2026-01-01T01:00:00Z', 'spam');"
              "INSERT INTO ban_link_sync (ban_id, admin, banned_at, expires_at) VALUES "
              "(X'51000000000000000000000000000001', 'Boss', " +
                  std::to_string(now - 7200) + ", " + std::to_string(now - 3600) + ");");
  Client victim(port_);
  EXPECT_EQ(login_answer(victim, "victim", "pw"), 3);
  EXPECT_EQ(count_holding(frames_until_holding_then_quiet(boss, 404, "removed ban", 20s), 404,
                          "e2e.example removed ban on victim!* (spam): expired after 2h 0m "),
            1U);
}

// A server that keeps the reconnect cooldown of a fresh root.
class LoginRefusalCooldownEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("login-refusal-cooldown",
                 [](unsigned short port) { return open_nap_settings_sql(port, "Welcome"); });
  }
};

// A nickname the name rule refuses is the client's to correct: the address may log in
// with a usable one at once. A refusal that weighed the login (a reserved name) starts
// the address's cooldown, so the cooldown is on here.
TEST_F(LoginRefusalCooldownEndToEnd, AnUnusableNameStartsNoCooldownAReservedNameDoes) {
  {
    Client unusable(port_);
    unusable.send(frame_bytes(2, "bad!nick pw 0 \"e2e client 1.0\" 3"));
    EXPECT_EQ(unusable.frames(1, 20s), (std::vector<Frame>{{0, "Invalid user name: bad!nick"}}));
  }
  Client fine(port_);
  EXPECT_EQ(login_answer(fine, "fine", "pw"), 3) << server_->err_so_far();

  {
    Client reserved(port_);
    ASSERT_EQ(login_answer(reserved, "NickServ", "pw"), 0);
  }
  Client next(port_);
  next.send(frame_bytes(2, "next pw 0 \"e2e client 1.0\" 3"));
  const std::vector<Frame> refused = next.frames(1, 20s);
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_NE(refused[0].payload.find("reconnecting too fast"), std::string::npos) << refused[0];
}

// A server of three sessions, one of them the console's.
class LoginRefusalFullServerEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("login-refusal-full", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
             runtime_settings_sql({{"maxSessions", "3"}});
    });
  }
};

TEST_F(LoginRefusalFullServerEndToEnd, ALoginPastTheLimitIsToldTheCountEvenForANameOnlineFromItsAddress) {
  Client first(port_);
  ASSERT_EQ(login_answer(first, "first", "pw"), 3);
  Client second(port_);
  ASSERT_EQ(login_answer(second, "second", "pw"), 3);
  for (const std::string nick : {"third", "first"}) {
    SCOPED_TRACE(nick);
    Client refused(port_);
    refused.send(frame_bytes(2, nick + " pw 0 \"e2e client 1.0\" 3"));
    EXPECT_EQ(refused.frames(1, 20s), (std::vector<Frame>{{0, "This server is full (3 users)"}}));
    // A refused connection holds its place among the connections until it is closed.
    EXPECT_TRUE(refused.closed_within(20s));
  }
  // The users in place are not disturbed.
  first.send(frame_bytes(205, "second still here"));
  EXPECT_EQ(second.frames(1, 10s), (std::vector<Frame>{{205, "first still here"}}));
}

} // namespace
} // namespace kestrum::e2e

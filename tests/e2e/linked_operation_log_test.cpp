// The operation log of each of two linked servers, a.example and b.example, as users of
// the other come and go: a user who logs in on b is recorded on a as a login with b's
// name, once (the reports b sends after it, such as the one that follows b's finding
// the user's data port closed, record nothing); the user's own logout is a logout with
// b's name and no reason; a kill is a logout with the reason "killed" on the server whose
// operator sent it and on the killed user's own server, and a logout with the user's
// server and no reason on a server that only relayed the kill or saw another server kill
// its own user (two servers, and a line of three). A user already on b when the link
// comes up is a login on a too, and the users a link takes with it when it goes are
// logouts.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_operation_log_test {
namespace {

using namespace std::chrono_literals;

// The operation-log lines of `server` that record `key` for `nick`.
std::vector<std::string> events_of(const LinkedServer& server, const std::string& key,
                                   const std::string& nick) {
  std::vector<std::string> found;
  for (const std::string& line : operation_log_lines(server.root)) {
    if (line.find("\"messageKey\":\"" + key + "\"") != std::string::npos &&
        line.find("\"username\":\"" + nick + "\"") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// The first line of `server`'s operation log that records `key` for `nick`, once it is
// written (empty after 30 s).
std::string event_line(const LinkedServer& server, const std::string& key, const std::string& nick) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const std::vector<std::string> found = events_of(server, key, nick); !found.empty()) {
      return found.front();
    }
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

bool holds(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

// A loopback port on which nothing listens: a probe of it is refused.
unsigned short closed_port() {
  const HeldLoopbackPort held;
  return held.port();
}

class LinkedOperationLogEndToEnd : public NamedLineTest {
protected:
  // a dials b; "boss" is an Admin on a, "opB" a Moderator on b.
  void SetUp() override {
    const std::vector<LinkedServer*> line = add_named_line(2);
    sqlite_exec(a_->database(), sealed_registered_account_sql(*a_, "B0550000000000000000000000000091", "boss", 3));
    sqlite_exec(b_->database(), sealed_registered_account_sql(*b_, "0B000000000000000000000000000092", "opB", 2));
    start_from_far_end(line);
  }

  // A client of `server` logged in as the unregistered `nick`, with `data_port`.
  static std::unique_ptr<Client> logged_in(const LinkedServer& server, const std::string& nick,
                                           unsigned short data_port = 0) {
    auto client = std::make_unique<Client>(server.port);
    EXPECT_EQ(login_answer(*client, nick, "x", data_port), 3) << nick << server.err();
    return client;
  }
};

TEST_F(LinkedOperationLogEndToEnd, UsersOfTheOtherServerAreLoggedByItsNameOnceWhenTheyComeAndGo) {
  Client boss(a_->port);
  ASSERT_EQ(login_answer(boss, "boss", "e2e-secret"), 3) << a_->err();
  Client op_b(b_->port);
  ASSERT_EQ(login_answer(op_b, "opB", "e2e-secret"), 3) << b_->err();

  // bob's data port is closed: b finds it so and reports him again, firewalled.
  std::unique_ptr<Client> bob = logged_in(*b_, "bob", closed_port());
  ASSERT_TRUE(wait_for_count(*b_, "KESTRUM_DATA_PORT_PROBE user=bob", 1)) << b_->err();
  ASSERT_TRUE(whois_becomes(boss, "bob", " 0 anon@")) << a_->err();
  const std::string arrival = event_line(*a_, "login.accepted", "bob");
  EXPECT_TRUE(holds(arrival, R"("server":"b.example")")) << arrival;
  // carl's login comes over the same link after bob's reports: once a has logged it,
  // a has read them all.
  std::unique_ptr<Client> carl = logged_in(*b_, "carl");
  ASSERT_FALSE(event_line(*a_, "login.accepted", "carl").empty()) << a_->err();
  EXPECT_EQ(events_of(*a_, "login.accepted", "bob").size(), 1U);
  EXPECT_TRUE(events_of(*a_, "logout.completed", "bob").empty());
  // b logged the same login as its own: without a server name.
  EXPECT_FALSE(holds(event_line(*b_, "login.accepted", "bob"), "\"server\""));
  // b logged boss as a's user.
  EXPECT_TRUE(holds(event_line(*b_, "login.accepted", "boss"), R"("server":"a.example")"));

  // bob's client closes: a logs a logout from b, with no reason.
  bob.reset();
  const std::string departure = event_line(*a_, "logout.completed", "bob");
  EXPECT_TRUE(holds(departure, R"("server":"b.example")")) << departure;
  EXPECT_FALSE(holds(departure, "\"reason\"")) << departure;
  EXPECT_TRUE(holds(event_line(*b_, "logout.completed", "bob"), R"("reason":"peer_closed")"));

  // boss's kill of carl is a kill on a, which sent it; op_b's kill of dan is b's own, and
  // a, which only saw it, logs dan's departure with b's name and no reason. The killed
  // user's server logs each as its own user's logout.
  std::unique_ptr<Client> dan = logged_in(*b_, "dan");
  ASSERT_TRUE(wait_until_online(boss, "carl"));
  ASSERT_TRUE(wait_until_online(boss, "dan"));
  (void)op_b.until_quiet();
  boss.send(frame_bytes(610, "carl too loud"));
  EXPECT_TRUE(carl->closed_within(10s)) << b_->err();
  op_b.send(frame_bytes(610, "dan too loud"));
  EXPECT_TRUE(dan->closed_within(10s)) << b_->err();
  for (const auto& [nick, killed_on_a] : {std::pair{"carl", true}, std::pair{"dan", false}}) {
    const std::string remote = event_line(*a_, "logout.completed", nick);
    EXPECT_EQ(holds(remote, R"("reason":"killed")"), killed_on_a) << remote;
    EXPECT_EQ(holds(remote, "\"reason\""), killed_on_a) << remote;
    EXPECT_TRUE(holds(remote, R"("server":"b.example")")) << remote;
    const std::string local = event_line(*b_, "logout.completed", nick);
    EXPECT_TRUE(holds(local, R"("reason":"killed")")) << local;
    EXPECT_FALSE(holds(local, "\"server\"")) << local;
  }
}

// a dials b, which dials c; "boss" is an Admin on a, "opC" a Moderator on c.
class KillsAlongALineEndToEnd : public NamedLineTest {
protected:
  void SetUp() override {
    const std::vector<LinkedServer*> line = add_named_line(3);
    sqlite_exec(a_->database(), sealed_registered_account_sql(*a_, "B0550000000000000000000000000093", "boss", 3));
    sqlite_exec(c_->database(), sealed_registered_account_sql(*c_, "0C000000000000000000000000000094", "opC", 2));
    start_from_far_end(line);
  }
};

TEST_F(KillsAlongALineEndToEnd, OnlyTheServerWhoseKillWentOutAndTheUsersOwnRecordAKill) {
  Client boss(a_->port);
  ASSERT_EQ(login_answer(boss, "boss", "e2e-secret"), 3) << a_->err();
  Client op_c(c_->port);
  ASSERT_EQ(login_answer(op_c, "opC", "e2e-secret"), 3) << c_->err();
  Client carl(c_->port);
  ASSERT_EQ(login_answer(carl, "carl", "x"), 3) << c_->err();
  Client dan(c_->port);
  ASSERT_EQ(login_answer(dan, "dan", "x"), 3) << c_->err();
  ASSERT_TRUE(wait_until_online(boss, "carl")) << a_->err();
  ASSERT_TRUE(wait_until_online(boss, "dan")) << a_->err();
  (void)op_c.until_quiet();

  // boss's kill of carl goes out from a and through b; opC's kill of dan is c's own, and
  // reaches b and a.
  boss.send(frame_bytes(610, "carl too loud"));
  EXPECT_TRUE(carl.closed_within(10s)) << c_->err();
  op_c.send(frame_bytes(610, "dan too loud"));
  EXPECT_TRUE(dan.closed_within(10s)) << c_->err();

  struct Expected {
    const LinkedServer* server;
    const char* nick;
    bool killed;
  };
  for (const Expected& row : {Expected{a_, "carl", true}, Expected{b_, "carl", false},
                              Expected{c_, "carl", true}, Expected{a_, "dan", false},
                              Expected{b_, "dan", false}, Expected{c_, "dan", true}}) {
    const std::string line = event_line(*row.server, "logout.completed", row.nick);
    ASSERT_FALSE(line.empty()) << row.server->name << " " << row.nick << row.server->err();
    EXPECT_EQ(holds(line, R"("reason":"killed")"), row.killed) << row.server->name << ": " << line;
    EXPECT_EQ(holds(line, "\"reason\""), row.killed) << row.server->name << ": " << line;
    // c's own users are logged without a server; the others with the server they were on.
    EXPECT_EQ(holds(line, R"("server":"c.example")"), row.server != c_) << row.server->name << ": " << line;
  }
}

// a dials b, which starts first; nothing else is set up.
class LinkComingAndGoingEndToEnd : public NamedLineTest {
protected:
  void SetUp() override { (void)add_named_line(2); }
};

TEST_F(LinkComingAndGoingEndToEnd, UsersTheLinkBringsAndTakesAwayAreLoggedByTheirServer) {
  start(*b_);
  Client bob(b_->port);
  ASSERT_EQ(login_answer(bob, "bob", "x"), 3) << b_->err();
  // bob reaches a in b's sync, as the link comes up.
  start(*a_);
  ASSERT_TRUE(wait_for_count(*a_, dialled_line(*b_), 1)) << a_->err();
  const std::string arrival = event_line(*a_, "login.accepted", "bob");
  EXPECT_TRUE(holds(arrival, R"("server":"b.example")")) << arrival << a_->err();

  // b goes, and bob with it.
  stop(*b_);
  const std::string departure = event_line(*a_, "logout.completed", "bob");
  EXPECT_TRUE(holds(departure, R"("server":"b.example")")) << departure << a_->err();
  EXPECT_FALSE(holds(departure, "\"reason\"")) << departure;
  EXPECT_EQ(events_of(*a_, "login.accepted", "bob").size(), 1U);
}

} // namespace
} // namespace linked_operation_log_test
} // namespace kestrum::e2e

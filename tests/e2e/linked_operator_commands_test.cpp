// Operators on one server act on users of the others along a line of three linked
// servers (a.example - b.example - c.example): kill, nuke, muzzle, level, password,
// registration and data port; each server applies a command to its own users once, and
// its operators are told. An unregister from the next server takes back the level an
// operator gave a user without an account. A wallop and a server ban on one end reach the
// far end once.
// The case two links away is disabled (see there).

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class LinkedOperatorsEndToEnd : public NamedLineTest {
protected:
  // The line with its accounts, written before the start: the Admin "boss" and the
  // Moderator "modA" on a, a Moderator operator on each server ("opA", "opB", "opC"),
  // the registered "bob" and "dave" on b and the Admin "chief" on c.
  void start_line() {
    const std::vector<LinkedServer*> line = add_named_line(3);
    // Every account's password is sealed: a registered user is published to the other
    // servers with it.
    const auto account = [](const LinkedServer& server, int n, const std::string& name,
                            int level) {
      return sealed_registered_account_sql(server, "B05500000000000000000000000000" +
                                                       std::string(n < 10 ? "0" : "") +
                                                       std::to_string(n),
                                           name, level);
    };
    sqlite_exec(a_->database(), account(*a_, 1, "boss", 3) + account(*a_, 2, "modA", 2) +
                                    account(*a_, 3, "opA", 2));
    sqlite_exec(b_->database(), account(*b_, 4, "opB", 2) + account(*b_, 5, "bob", 1) +
                                    account(*b_, 6, "dave", 1));
    sqlite_exec(c_->database(), account(*c_, 7, "opC", 2) + account(*c_, 8, "chief", 3));
    start_from_far_end(line);
  }

  static void log_in(Client& client, const std::string& nick,
                     const std::string& password = "e2e-secret") {
    ASSERT_EQ(login_answer(client, nick, password), 3) << nick;
  }

  // A new connection to `server` on which `nick` has logged in as log_in logs in.
  static Client logged_in(const LinkedServer& server, const std::string& nick,
                          const std::string& password = "e2e-secret") {
    Client client(server.port);
    log_in(client, nick, password);
    return client;
  }

  // Waits until each of `watchers` (one on each server) is told that each of the `users`
  // is online, so that every server has heard of every login, then drops what each user
  // was sent meanwhile (each is told who asked about them).
  static void wait_until_known(std::initializer_list<Client*> watchers,
                               std::initializer_list<std::pair<Client*, const char*>> users) {
    for (Client* watcher : watchers) {
      for (const auto& [client, nick] : users) {
        ASSERT_TRUE(wait_until_online(*watcher, nick)) << nick;
      }
    }
    for (const auto& [client, nick] : users) {
      (void)client->until_quiet();
    }
  }

  // The 404 notices that mention `part` among what `client` gets until the first of them
  // has come (20 s at most) and the connection has been quiet since: a repeat would be
  // among them.
  static std::size_t notices_naming(Client& client, const std::string& part) {
    return count_holding(frames_until_holding_then_quiet(client, 404, part, 20s), 404, part);
  }
};

TEST_F(LinkedOperatorsEndToEnd, AnAdminOnOneServerActsOnUsersOfTheNextOne) {
  start_line();
  // Each client connects just before its login: a connection left waiting behind the
  // logins before it meets the login timeout on a busy machine.
  Client boss = logged_in(*a_, "boss");
  Client mod_a = logged_in(*a_, "modA");
  Client op_a = logged_in(*a_, "opA");
  Client op_b = logged_in(*b_, "opB");
  Client chief = logged_in(*c_, "chief");
  std::optional<Client> bob_session(std::in_place, b_->port);
  Client& bob = *bob_session;
  log_in(bob, "bob");
  Client dave = logged_in(*b_, "dave");
  Client carol = logged_in(*c_, "carol", "x");
  // Every server hears of every login before the operators act.
  ASSERT_NO_FATAL_FAILURE(wait_until_known({&boss, &op_b, &chief},
                                           {{&boss, "boss"},
                                            {&mod_a, "modA"},
                                            {&op_a, "opA"},
                                            {&op_b, "opB"},
                                            {&chief, "chief"},
                                            {&bob, "bob"},
                                            {&dave, "dave"},
                                            {&carol, "carol"}}));

  // A Moderator on a killing an Admin on c changes nothing.
  mod_a.send(frame_bytes(610, "chief too loud"));
  EXPECT_FALSE(chief.closed_within(2s)) << c_->err();

  // Kill of carol (on c): the operators of a and b are told once each.
  boss.send(frame_bytes(610, "carol bye"));
  EXPECT_EQ(notices_naming(op_a, "killed carol"), 1U) << a_->err();
  EXPECT_EQ(notices_naming(op_b, "killed carol"), 1U) << b_->err();

  // Nuke of a registered user of b: dave is told and closed.
  boss.send(frame_bytes(611, "dave"));
  EXPECT_EQ(dave.frames(1, 10s), (std::vector<Frame>{{404, "You were nuked."}})) << b_->err();
  EXPECT_TRUE(dave.closed_within(5s));

  // Muzzle of bob on b: he is told once.
  boss.send(frame_bytes(622, "bob spam"));
  EXPECT_EQ(notices_naming(bob, "You were muzzled"), 1U) << b_->err();

  // A new data port for bob reaches him as typed.
  boss.send(frame_bytes(613, "bob 7777"));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{613, "7777"}})) << b_->err();

  // Level: b's operators are told of bob's new level.
  (void)op_b.until_quiet();
  boss.send(frame_bytes(606, "bob moderator"));
  EXPECT_EQ(notices_naming(op_b, "bob"), 1U) << b_->err();

  // A new password: bob's next login on b needs it, once b has stored it.
  // The sealed copy changes with every stored password; the hash of one merged from a link
  // stays pending until a login.
  const std::string bob_hash = "SELECT hex(password_ciphertext) FROM user_link_sync JOIN users "
                               "ON users.id = user_id WHERE username_key = 'bob'";
  const std::string old_hash = sqlite_query(b_->database(), bob_hash);
  boss.send(frame_bytes(753, "bob newpass99 forgot"));
  ASSERT_TRUE(sqlite_answer_becomes(
      b_->database(), bob_hash, [&](const std::string& hash) { return hash != old_hash; }, 20s))
      << b_->err();
  bob_session.reset();
  ASSERT_TRUE(wait_until_offline(op_b, "bob"));
  Client bob_old(b_->port);
  EXPECT_NE(login_answer(bob_old, "bob", "e2e-secret"), 3) << b_->err();
  Client bob_new(b_->port);
  EXPECT_EQ(login_answer(bob_new, "bob", "newpass99"), 3) << b_->err();
}

TEST_F(LinkedOperatorsEndToEnd, CommandsReachAServerTwoLinksAway) {
  start_line();
  Client boss = logged_in(*a_, "boss");
  Client op_c = logged_in(*c_, "opC");
  Client carol = logged_in(*c_, "carol", "x");
  Client erin = logged_in(*c_, "erin", "erinpw1");
  ASSERT_NO_FATAL_FAILURE(wait_until_known(
      {&boss, &op_c}, {{&boss, "boss"}, {&op_c, "opC"}, {&carol, "carol"}, {&erin, "erin"}}));

  boss.send(frame_bytes(610, "carol bye"));
  EXPECT_EQ(carol.frames(1, 10s), (std::vector<Frame>{{404, "You were killed."}})) << c_->err();
  EXPECT_TRUE(carol.closed_within(5s));
  EXPECT_EQ(notices_naming(op_c, "killed carol"), 1U) << c_->err();

  // Registering the online unregistered erin on c makes her account there.
  boss.send(frame_bytes(10200, "erin"));
  const std::string registered = "SELECT count(*) FROM users WHERE username_key = 'erin'";
  EXPECT_TRUE(sqlite_answer_becomes(c_->database(), registered, "1", 20s)) << c_->err();
}

TEST_F(LinkedOperatorsEndToEnd, AnUnregisterFromTheNextServerTakesBackARaisedLevel) {
  const std::vector<LinkedServer*> line = add_named_line(2);
  sqlite_exec(a_->database(),
              sealed_registered_account_sql(*a_, "B0550000000000000000000000000011", "opA", 2));
  sqlite_exec(b_->database(),
              sealed_registered_account_sql(*b_, "B0550000000000000000000000000012", "boss", 3) +
                  sealed_registered_account_sql(*b_, "B0550000000000000000000000000013", "opB", 2));
  start_from_far_end(line);
  Client op_a = logged_in(*a_, "opA");
  Client carl = logged_in(*a_, "carl", "x");
  Client boss = logged_in(*b_, "boss");
  Client op_b = logged_in(*b_, "opB");
  ASSERT_NO_FATAL_FAILURE(wait_until_known(
      {&op_a, &boss}, {{&op_a, "opA"}, {&carl, "carl"}, {&boss, "boss"}, {&op_b, "opB"}}));

  // boss on b raises carl, who has no account anywhere, and then unregisters him.
  boss.send(frame_bytes(606, "carl moderator"));
  ASSERT_TRUE(whois_becomes(op_a, "carl", "carl \"Moderator\" ")) << a_->err();
  ASSERT_TRUE(whois_becomes(boss, "carl", "carl \"Moderator\" ")) << b_->err();
  for (Client* client : {&op_a, &carl, &op_b}) {
    (void)client->until_quiet();
  }
  boss.send(frame_bytes(8124, "carl enough"));
  // Each server's operators are told once: b's by the command, a's by its relay.
  EXPECT_EQ(notices_naming(op_b, "boss unregistered carl's account: enough"), 1U) << b_->err();
  EXPECT_EQ(notices_naming(op_a, "boss unregistered carl's account: enough"), 1U) << a_->err();
  EXPECT_TRUE(whois_becomes(op_a, "carl", "carl \"User\" ")) << a_->err();
  EXPECT_TRUE(whois_becomes(boss, "carl", "carl \"User\" ")) << b_->err();
}

TEST_F(LinkedOperatorsEndToEnd, AWallopAndAServerBanOnOneEndReachTheWholeLine) {
  start_line();
  Client boss = logged_in(*a_, "boss");
  Client op_b = logged_in(*b_, "opB");
  Client op_c = logged_in(*c_, "opC");
  ASSERT_NO_FATAL_FAILURE(
      wait_until_known({&boss, &op_b, &op_c}, {{&boss, "boss"}, {&op_b, "opB"}, {&op_c, "opC"}}));

  boss.send(frame_bytes(627, "servers restart at noon"));
  for (Client* op : {&op_b, &op_c}) {
    const std::vector<Frame> got =
        frames_until_holding_then_quiet(*op, 627, "servers restart at noon", 20s);
    EXPECT_EQ(count_holding(got, 627, "servers restart at noon"), 1U)
        << testing::PrintToString(got) << b_->err() << c_->err();
  }

  // A ban of a nick on a refuses its login on c; the unban lets it in again. Logins are
  // tried only once c has stored the change, so no session of an early try is still
  // leaving when the next one comes (it would be refused as a duplicate).
  const std::string banned = "SELECT count(*) FROM ban_entries WHERE username = 'mallory'";
  const auto c_stores = [&](const std::string& count) {
    return sqlite_answer_becomes(c_->database(), banned, count, 20s);
  };
  const auto login_on_c_becomes = [this](bool accepted) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      Client mallory(c_->port);
      if ((login_answer(mallory, "mallory", "x") == 3) == accepted) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(300ms);
    }
  };
  boss.send(frame_bytes(612, "mallory"));
  ASSERT_TRUE(c_stores("1")) << c_->err();
  EXPECT_TRUE(login_on_c_becomes(false)) << c_->err();
  boss.send(frame_bytes(614, "mallory"));
  ASSERT_TRUE(c_stores("0")) << c_->err();
  EXPECT_TRUE(login_on_c_becomes(true)) << c_->err();
}

} // namespace
} // namespace kestrum::e2e

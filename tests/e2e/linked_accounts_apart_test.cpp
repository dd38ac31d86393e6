// A line of three real servers, a - b - c: a dials b at once, c dials b when its
// administration says so, and is told to hang up again. Accounts changed while b and c
// were apart meet at their link-up by one rule, the change made last wins, and what the
// link-up changed on b reaches a too:
//   - c's thousands of accounts, those of its first sync and those that follow it, all
//     log in on a with their owners' passwords, and a refuses to register them anew;
//   - a name made on a and on c apart is c's (made later) on all three, each server that
//     replaced one says so, and a user online on a with a's password is ended;
//   - a level given, a muzzle set or a password changed apart survives, on the server
//     that made the change too; a change after a deletion brings the account back, a
//     deletion after a change removes it; a muzzled user online on a is muzzled there;
//   - two servers' commands for one account that cross on the way end in one account;
//   - a deletion passed on late does not remove an account made anew after it;
//   - a cleared password is claimed once for the network: the claim holds on every
//     server, and of two claims made apart the first holds and the second claimer is
//     ended.

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_accounts_apart_test {
namespace {

using namespace std::chrono_literals;

class LinkedAccountsApartEndToEnd : public LaterLinkedLineTest {
protected:
  void SetUp() override {
    add_later_line();
    // Logins of one user follow each other quickly here.
    for (const LinkedServer* server : {a_, b_, c_}) {
      sqlite_exec(server->database(), no_reconnect_cooldown_sql());
    }
  }

  // c dials b; its `count`th link-up.
  void link_c(std::size_t count) {
    ASSERT_NO_FATAL_FAILURE(link_c_to_b());
    ASSERT_TRUE(wait_for_count(*c_, dialled_line(*b_), count)) << c_->err() << b_->err();
  }
  // c hangs up on b, for the `count`th time; the link is down on both when this returns.
  void unlink_c(std::size_t count) {
    call(*c_, "POST", "/api/v1/admin/linked-servers/disconnect",
         R"({"hostname":"b.example","port":)" + std::to_string(b_->port) + "}", "204");
    ASSERT_TRUE(wait_for_count(*b_, "KESTRUM_SERVER_LINK_ENDED", count)) << b_->err();
    ASSERT_TRUE(wait_for_count(*c_, "KESTRUM_SERVER_LINK_ENDED", count)) << c_->err();
  }

  static std::string call(const LinkedServer& server, const std::string& method,
                          const std::string& path, const std::string& body,
                          const std::string& status) {
    const unsigned short admin = listening_port(server.err());
    EXPECT_NE(admin, 0) << server.err();
    const std::string answer = admin_call(admin, method, path, "", body);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + status + " "))
        << server.name << ": " << method << " " << path << " " << body << "\n" << answer;
    return answer;
  }
  static void make(const LinkedServer& server, const std::string& name,
                   const std::string& password, int level) {
    call(server, "POST", "/api/v1/admin/users/registered",
         R"({"username":")" + name + R"(","password":")" + password + R"(","level":)" +
             std::to_string(level) + "}",
         "201");
  }
  // The id of `name`'s account on `server`, as the API writes it.
  static std::string account_id(const LinkedServer& server, const std::string& name) {
    std::string hex = sqlite_query(server.database(),
                                   "SELECT lower(hex(id)) FROM users WHERE username_key = '" +
                                       name + "'");
    EXPECT_EQ(hex.size(), 32U) << "no account " << name << " on " << server.name;
    for (const std::size_t at : {20U, 16U, 12U, 8U}) {
      if (hex.size() > at) {
        hex.insert(at, "-");
      }
    }
    return hex;
  }
  static std::string account_path(const LinkedServer& server, const std::string& name) {
    return "/api/v1/admin/users/registered/" + account_id(server, name);
  }
  static void set_level(const LinkedServer& server, const std::string& name, int level) {
    call(server, "PUT", account_path(server, name) + "/level",
         R"({"level":)" + std::to_string(level) + "}", "200");
  }
  static void set_password(const LinkedServer& server, const std::string& name,
                           const std::string& password) {
    call(server, "PUT", "/api/v1/admin/users/" + account_id(server, name) + "/password",
         R"({"password":")" + password + R"("})", "200");
  }

  // `name`'s account on `server`: "<level> <muzzled>", or "none" when it has no present
  // account of that name.
  static std::string account_on(const LinkedServer& server, const std::string& name) {
    return sqlite_query(
        server.database(),
        "SELECT COALESCE((SELECT users.level || ' ' || (user_link_sync.state_bits & 1) FROM users "
        "JOIN registration_presence ON registration_presence.user_id = users.id JOIN "
        "user_link_sync ON user_link_sync.user_id = users.id WHERE users.username_key = '" +
            name + "' AND registration_presence.present = 1), 'none')");
  }
  // Whether every server comes to hold `name` as `expected` (20 s).
  ::testing::AssertionResult all_hold(const std::string& name, const std::string& expected) {
    for (const LinkedServer* server : {a_, b_, c_}) {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (account_on(*server, name) != expected) {
        if (std::chrono::steady_clock::now() >= deadline) {
          return ::testing::AssertionFailure()
                 << name << " on " << server->name << " is " << account_on(*server, name)
                 << ", not " << expected << " (a " << account_on(*a_, name) << ", b "
                 << account_on(*b_, name) << ", c " << account_on(*c_, name) << ")";
        }
        std::this_thread::sleep_for(100ms);
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Whether a login of `nick` with `password` on `server` is accepted (the session ends
  // again before this returns, as `watcher` on that server sees it).
  static bool admits(const LinkedServer& server, Client& watcher, const std::string& nick,
                     const std::string& password) {
    bool admitted = false;
    {
      Client client(server.port);
      admitted = login_answer(client, nick, password) == 3;
    }
    EXPECT_TRUE(!admitted || wait_until_offline(watcher, nick)) << nick;
    return admitted;
  }
  // The same, tried until it gives `expected` (20 s): a change from behind a link comes
  // when it comes.
  static bool comes_to_admit(const LinkedServer& server, Client& watcher, const std::string& nick,
                             const std::string& password, bool expected) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (admits(server, watcher, nick, password) != expected) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }

  void no_failures() {
    for (const LinkedServer* server : {a_, b_, c_}) {
      EXPECT_EQ(server->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << server->err();
      EXPECT_EQ(server->err().find("KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED"),
                std::string::npos)
          << server->err();
    }
  }

};

// c holds 5,000 accounts and all three a session capacity of 10, so c's first sync
// carries about 4,130 of them to b and the rest follow it in batches. a learns of all:
// the accounts of the burst too (b passes on what the burst changed there).
TEST_F(LinkedAccountsApartEndToEnd, AccountsOfALinkUpReachTheFarEndOfTheLine) {
  constexpr int kAccounts = 5000;
  for (LinkedServer* server : {a_, b_, c_}) {
    sqlite_exec(server->database(), runtime_settings_sql({{"maxSessions", "10"}}));
  }
  sqlite_exec(c_->database(), bulk_accounts_sql(*c_, kAccounts));
  ASSERT_NO_FATAL_FAILURE(start_later_line());
  ASSERT_NO_FATAL_FAILURE(link_c(1));
  ASSERT_TRUE(wait_for_count(*c_, "error_id=registered-account-skipped reason=frame-budget", 1))
      << c_->err();
  const std::string members = "SELECT count(*) FROM users JOIN registration_presence ON "
                              "registration_presence.user_id = users.id WHERE present = 1 AND "
                              "username_key LIKE 'member%'";
  for (const LinkedServer* server : {b_, a_}) {
    EXPECT_TRUE(sqlite_answer_becomes(server->database(), members, std::to_string(kAccounts), 120s))
        << server->name << " holds " << sqlite_query(server->database(), members) << "\n"
        << b_->err();
  }
  EXPECT_TRUE(wait_for_count(*b_, "KESTRUM_SERVER_LINK_REGISTERED_SYNC_PASSED_ON host=a.example", 1))
      << b_->err();

  // On a, the owner of an account of the burst and of one that followed it logs in with
  // his password; nobody else does, and the page does not register the name anew.
  Client watcher(a_->port);
  log_in(watcher, "watcher", *a_);
  for (const char* name : {"member00001", "member05000"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(admits(*a_, watcher, name, "not-the-password")) << a_->err();
    EXPECT_TRUE(admits(*a_, watcher, name, "e2e-secret")) << a_->err();
    call(*a_, "POST", "/api/v1/admin/users/registered",
         std::string(R"({"username":")") + name + R"(","password":"taken1","level":1})", "409");
  }
  no_failures();
}

// Changes made on a and on c while b and c are apart, in this order of time; at the
// link-up the later change of each account wins on all three.
TEST_F(LinkedAccountsApartEndToEnd, ChangesMadeApartMeetByTheChangeMadeLast) {
  ASSERT_NO_FATAL_FAILURE(start_later_line());
  ASSERT_NO_FATAL_FAILURE(link_c(1));
  for (const char* name : {"lev", "mo", "pat", "del1", "del2"}) {
    make(*a_, name, std::string(name) + "-pass", 1);
  }
  for (const char* name : {"lev", "mo", "pat", "del1", "del2"}) {
    ASSERT_TRUE(all_hold(name, "1 0"));
  }
  // mo talks in #room on a; pal on b hears him.
  Client mo(a_->port);
  ASSERT_EQ(login_answer(mo, "mo", "mo-pass"), 3) << a_->err();
  join_channel(mo, "#room");
  Client pal(b_->port);
  log_in(pal, "pal", *b_);
  join_channel(pal, "#room");
  (void)mo.until_quiet();
  ASSERT_NO_FATAL_FAILURE(unlink_c(1));

  // Apart. a first: a name of its own, a level, a deletion.
  make(*a_, "nina", "nina-a", 1);
  Client nina(a_->port);
  ASSERT_EQ(login_answer(nina, "nina", "nina-a"), 3) << a_->err();
  set_level(*a_, "pat", 2);
  call(*a_, "DELETE", account_path(*a_, "del1"), "", "200");
  set_level(*c_, "del2", 2);
  // Then c: the same name anew, a level given, a muzzle, a password, a change of the
  // account a deleted; last a deletion on a of the account c changed.
  make(*c_, "nina", "nina-c", 2);
  set_level(*c_, "lev", 3);
  call(*c_, "POST", "/api/v1/admin/users/registered/actions",
       R"({"ids":[")" + account_id(*c_, "mo") + R"("],"action":"toggleMuzzle"})", "200");
  set_password(*c_, "pat", "pat-c");
  set_level(*c_, "del1", 2);
  call(*a_, "DELETE", account_path(*a_, "del2"), "", "200");

  ASSERT_NO_FATAL_FAILURE(link_c(2));
  EXPECT_TRUE(all_hold("nina", "2 0"));
  EXPECT_TRUE(all_hold("lev", "3 0")) << "a level given apart, on c that gave it too";
  EXPECT_TRUE(all_hold("mo", "1 1")) << "a muzzle set apart";
  EXPECT_TRUE(all_hold("pat", "1 0")) << "c's password came later than a's level: c's copy";
  EXPECT_TRUE(all_hold("del1", "2 0")) << "changed after its deletion: back";
  EXPECT_TRUE(all_hold("del2", "none")) << "deleted after its change: gone";

  // The two registrations of nina: each server that replaced one says so, and a's user
  // with a's password is ended; c's password is nina's on a now.
  const std::string conflict = "KESTRUM_SERVER_LINK_REGISTERED_NAME_CONFLICT user=nina ";
  EXPECT_TRUE(wait_for_count(*c_, conflict + "kept=here", 1)) << c_->err();
  EXPECT_TRUE(wait_for_count(*b_, conflict + "kept=peer", 1)) << b_->err();
  EXPECT_TRUE(wait_for_count(*a_, conflict + "kept=peer", 1)) << a_->err();
  EXPECT_TRUE(nina.closed_within(20s)) << a_->err();
  EXPECT_TRUE(holds_frame(nina.frames(100, 1s), Frame{404, "You were killed by server a.example."}));
  Client watcher(a_->port);
  log_in(watcher, "watcher", *a_);
  ASSERT_TRUE(wait_until_offline(watcher, "nina"));
  EXPECT_FALSE(admits(*a_, watcher, "nina", "nina-a"));
  EXPECT_TRUE(admits(*a_, watcher, "nina", "nina-c"));
  EXPECT_TRUE(comes_to_admit(*a_, watcher, "pat", "pat-c", true));
  EXPECT_FALSE(admits(*a_, watcher, "pat", "pat-pass"));

  // mo, online on a, is muzzled there: he is told, and #room no longer hears him.
  EXPECT_EQ(count_holding(frames_until_holding(mo, 404, "You were muzzled", 20s), 404,
                          "You were muzzled"),
            1U)
      << a_->err();
  (void)pal.until_quiet();
  mo.send(frame_bytes(402, "#room still here?"));
  EXPECT_TRUE(any_payload_holds(frames_until_holding(mo, 404, "muzzled", 10s), "You are muzzled"));
  EXPECT_FALSE(any_payload_holds(pal.until_quiet(1s), "still here?"));
  no_failures();
}

// Levels given on a and on c while b, between them, is stopped: each command reaches the
// far end only after the other server's own, so the two cross. Each server takes the
// command that comes, and they still end with one account: the copy changed last.
TEST_F(LinkedAccountsApartEndToEnd, CommandsOfTwoServersThatCrossEndInOneAccount) {
  ASSERT_NO_FATAL_FAILURE(start_later_line());
  ASSERT_NO_FATAL_FAILURE(link_c(1));
  make(*a_, "vic", "vic-pass", 1);
  ASSERT_TRUE(all_hold("vic", "1 0"));
  b_->process->signal(SIGSTOP);
  set_level(*a_, "vic", 2);
  set_level(*c_, "vic", 3);
  b_->process->signal(SIGCONT);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(account_on(*a_, "vic") == account_on(*b_, "vic") &&
           account_on(*b_, "vic") == account_on(*c_, "vic") && account_on(*a_, "vic") != "1 0")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "a " << account_on(*a_, "vic") << ", b " << account_on(*b_, "vic") << ", c "
        << account_on(*c_, "vic");
    std::this_thread::sleep_for(100ms);
  }
  // Settled: nothing changes it any more.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(all_hold("vic", account_on(*a_, "vic")));
  no_failures();
}

// A deletion that a link-up passes on is not newer than an account made anew after it.
// kit made on a, which then stops (holding it); kit deleted on b; then made anew on c while
// c is apart (as a change that never left a server killed a moment later). a starts and
// learns of the deletion only now; c links, and its kit, made after the deletion, is
// back on all three and stays.
TEST_F(LinkedAccountsApartEndToEnd, AnAccountMadeAnewAfterItsDeletionOutlivesALateDeletion) {
  const auto comes_to_hold = [&](const LinkedServer& server, const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (account_on(server, "kit") != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    return account_on(server, "kit") == expected;
  };
  ASSERT_NO_FATAL_FAILURE(start_later_line());
  ASSERT_NO_FATAL_FAILURE(link_c(1));
  make(*a_, "kit", "kit-a", 1);
  ASSERT_TRUE(all_hold("kit", "1 0"));
  ASSERT_NO_FATAL_FAILURE(stop(*a_));
  call(*b_, "DELETE", account_path(*b_, "kit"), "", "200");
  ASSERT_TRUE(comes_to_hold(*c_, "none")) << c_->err();
  ASSERT_NO_FATAL_FAILURE(unlink_c(1));
  make(*c_, "kit", "kit-c", 2);
  ASSERT_NO_FATAL_FAILURE(start(*a_));
  ASSERT_TRUE(wait_for_count(*a_, dialled_line(*b_), 1)) << a_->err();
  ASSERT_TRUE(comes_to_hold(*a_, "none")) << a_->err();

  ASSERT_NO_FATAL_FAILURE(link_c(2));
  EXPECT_TRUE(all_hold("kit", "2 0"));
  // Settled so: no deletion comes after it.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(all_hold("kit", "2 0"));
  Client watcher(a_->port);
  log_in(watcher, "watcher", *a_);
  EXPECT_TRUE(comes_to_admit(*a_, watcher, "kit", "kit-c", true)) << a_->err();
  no_failures();
}

// A password cleared on a, then claimed by a login: on c while linked, it holds on a at
// once; claimed on c and then on a while b and c are apart, c's claim (the first) holds
// on all three at the link-up and a's claimer is ended.
TEST_F(LinkedAccountsApartEndToEnd, AClearedPasswordIsClaimedOnceForTheWholeNetwork) {
  ASSERT_NO_FATAL_FAILURE(start_later_line());
  ASSERT_NO_FATAL_FAILURE(link_c(1));
  make(*a_, "cleo", "cleo-pass", 1);
  make(*a_, "dora", "dora-pass", 1);
  ASSERT_TRUE(all_hold("cleo", "1 0"));
  ASSERT_TRUE(all_hold("dora", "1 0"));
  Client watch_a(a_->port);
  log_in(watch_a, "watcher", *a_);
  Client watch_c(c_->port);
  log_in(watch_c, "watchman", *c_);
  // Cleared on a, and so on c, as c's page lists it (a login there would claim it).
  const auto unset_on = [](const LinkedServer& server, const std::string& name) {
    const std::string listed =
        http_body(call(server, "GET", "/api/v1/admin/users/registered", "", "200"));
    const std::size_t row = listed.find(R"("username":")" + name + R"(")");
    const std::size_t unset = listed.find(R"("passwordUnset":)", row);
    return row != std::string::npos && unset != std::string::npos &&
           listed.compare(unset + 16, 4, "true") == 0;
  };
  for (const char* name : {"cleo", "dora"}) {
    set_password(*a_, name, "");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!unset_on(*c_, name) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(unset_on(*c_, name)) << name << "\n" << c_->err();
  }

  // Linked: cleo's owner claims on c; a then takes only his password.
  {
    Client cleo(c_->port);
    ASSERT_EQ(login_answer(cleo, "cleo", "cleo-c"), 3) << c_->err();
  }
  ASSERT_TRUE(wait_until_offline(watch_c, "cleo"));
  EXPECT_TRUE(comes_to_admit(*a_, watch_a, "cleo", "anything-else", false)) << a_->err();
  EXPECT_TRUE(admits(*a_, watch_a, "cleo", "cleo-c")) << a_->err();
  EXPECT_FALSE(admits(*a_, watch_a, "cleo", "anything-else")) << a_->err();

  // Apart: dora is claimed on c first (that claimer has left again by the link-up), then
  // on a, whose claimer stays online.
  ASSERT_NO_FATAL_FAILURE(unlink_c(1));
  {
    Client first(c_->port);
    ASSERT_EQ(login_answer(first, "dora", "dora-c"), 3) << c_->err();
  }
  ASSERT_TRUE(wait_until_offline(watch_c, "dora"));
  Client second(a_->port);
  ASSERT_EQ(login_answer(second, "dora", "dora-a"), 3) << a_->err();
  (void)second.until_quiet();

  ASSERT_NO_FATAL_FAILURE(link_c(2));
  const std::string conflict = "KESTRUM_SERVER_LINK_REGISTERED_NAME_CONFLICT user=dora ";
  EXPECT_TRUE(wait_for_count(*c_, conflict + "kept=here", 1)) << c_->err();
  EXPECT_TRUE(wait_for_count(*b_, conflict + "kept=peer", 1)) << b_->err();
  EXPECT_TRUE(second.closed_within(20s)) << a_->err();
  EXPECT_TRUE(holds_frame(second.frames(100, 1s), Frame{404, "You were killed by server a.example."}));
  ASSERT_TRUE(wait_until_offline(watch_a, "dora"));
  EXPECT_FALSE(admits(*a_, watch_a, "dora", "dora-a"));
  EXPECT_TRUE(admits(*a_, watch_a, "dora", "dora-c"));
  Client watch_b(b_->port);
  log_in(watch_b, "warden", *b_);
  EXPECT_FALSE(admits(*b_, watch_b, "dora", "dora-a"));
  EXPECT_TRUE(admits(*b_, watch_b, "dora", "dora-c"));
  no_failures();
}

} // namespace
} // namespace linked_accounts_apart_test
} // namespace kestrum::e2e

// Two real linked servers, north (which dials) and south: every way north's accounts are
// made, changed or removed while the link is up reaches south's copy at once, whichever
// door the change came in by: the administration API, the in-band commands of an Elite,
// a guest's own NickServ registration and an import of an earlier server's files. A level
// set on north for a cloaked user online on south uncloaks her there.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"
#include "e2e/vantrel_install_files.hpp"

namespace kestrum::e2e {
namespace linked_account_writes_test {
namespace {

using namespace std::chrono_literals;

// The account `name` as `server` holds it: "<level> <state bits>", or "none" when it has
// no present account of that name.
std::string account_on(const LinkedServer& server, const std::string& name) {
  const std::string sql =
      "SELECT COALESCE((SELECT users.level || ' ' || COALESCE(user_link_sync.state_bits, 0) "
      "FROM users JOIN registration_presence ON registration_presence.user_id = users.id "
      "LEFT JOIN user_link_sync ON user_link_sync.user_id = users.id "
      "WHERE users.username_key = '" + name + "' AND registration_presence.present = 1), 'none')";
  return sqlite_query(server.database(), sql);
}

bool account_becomes(const LinkedServer& server, const std::string& name,
                     const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (account_on(server, name) != expected) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The path of `name`'s account on `server`'s administration API.
std::string account_path(const LinkedServer& server, const std::string& name) {
  std::string hex = sqlite_query(server.database(),
                                 "SELECT lower(hex(id)) FROM users WHERE username_key = '" + name + "'");
  if (hex.size() != 32) {
    ADD_FAILURE() << "no account " << name << " on " << server.name;
    return {};
  }
  for (const std::size_t at : {20U, 16U, 12U, 8U}) {
    hex.insert(at, "-");
  }
  return "/api/v1/admin/users/registered/" + hex;
}

class LinkedAccountWritesEndToEnd : public NorthSouthLinkedTest {
protected:
  // Both started and linked with north's Elite chief known on south; north's
  // administration port.
  unsigned short start_linked() {
    sqlite_exec(north_->database(),
                sealed_registered_account_sql(*north_, "43484945460000000000000000000001", "chief", 4) +
                    runtime_settings_sql({{"allowRegister", "json('true')"}}));
    start(*south_);
    start(*north_);
    EXPECT_TRUE(wait_for_count(*north_, dialled_line(*south_), 1)) << north_->err();
    EXPECT_TRUE(account_becomes(*south_, "chief", "4 0")) << south_->err();
    const unsigned short admin = listening_port(north_->err());
    EXPECT_NE(admin, 0) << north_->err();
    return admin;
  }

  // Whether a login of `nick` with `password` on south is accepted; an accepted session
  // is over (as `watcher` on south sees it) when this returns.
  bool south_admits(Client& watcher, const std::string& nick, const std::string& password) {
    bool admitted = false;
    {
      Client client(south_->port);
      admitted = login_answer(client, nick, password) == 3;
    }
    EXPECT_TRUE(!admitted || wait_until_offline(watcher, nick)) << nick;
    return admitted;
  }

  void no_failures() {
    for (const LinkedServer* server : {north_, south_}) {
      EXPECT_EQ(server->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << server->err();
      EXPECT_EQ(server->err().find("_SYNC_DEGRADED"), std::string::npos) << server->err();
    }
  }
};

TEST_F(LinkedAccountWritesEndToEnd, EveryWayAnAccountChangesOnNorthReachesSouthAtOnce) {
  const unsigned short admin = start_linked();
  ASSERT_FALSE(testing::Test::HasFailure());
  Client chief(north_->port);
  ASSERT_EQ(login_answer(chief, "chief", "e2e-secret"), 3) << north_->err();
  const auto api = [&](const std::string& method, const std::string& path, const std::string& body,
                       const std::string& status) {
    const std::string answer = admin_call(admin, method, path, "", body);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + status + " ")) << method << " " << path << "\n"
                                                               << answer;
  };
  // An action of the page's list of registered users on `name`'s account.
  const auto list_action = [&](const std::string& name, const std::string& fields) {
    const std::string id = account_path(*north_, name).substr(31);
    api("POST", "/api/v1/admin/users/registered/actions",
        R"({"ids":[")" + id + R"("],)" + fields + "}", "200");
  };
  const auto operserv = [&](const std::string& words) {
    chief.send(frame_bytes(205, "OperServ " + words));
    (void)chief.until_quiet();
  };

  Client ole(north_->port);
  ASSERT_EQ(login_answer(ole, "ole", "olepass1"), 3) << north_->err();

  struct Step {
    const char* what;
    std::function<void()> act;
    std::string name;     // the account south must then hold
    std::string expected; // as account_on answers
  };
  const std::vector<Step> steps = {
      {"page: create", [&] { api("POST", "/api/v1/admin/users/registered",
                                 R"({"username":"ann","password":"annpass1","level":1})", "201"); },
       "ann", "1 0"},
      {"page: level", [&] { api("PUT", account_path(*north_, "ann") + "/level", R"({"level":2})", "200"); },
       "ann", "2 0"},
      {"page: level by the list's action", [&] { list_action("ann", R"("action":"setLevel","level":3)"); },
       "ann", "3 0"},
      {"page: cloak", [&] { list_action("ann", R"("action":"toggleCloak")"); },
       "ann", "3 8"},
      {"page: muzzle", [&] { list_action("ann", R"("action":"toggleMuzzle")"); },
       "ann", "3 9"},
      {"page: delete", [&] { api("DELETE", account_path(*north_, "ann"), "", "200"); }, "ann", "none"},
      {"page: create another", [&] {
         api("POST", "/api/v1/admin/users/registered",
             R"({"username":"abe","password":"abepass1","level":2})", "201"); },
       "abe", "2 0"},
      {"page: delete by the list's action", [&] { list_action("abe", R"("action":"delete")"); },
       "abe", "none"},
      {"page: register an online guest", [&] {
         api("POST", "/api/v1/admin/users/online/actions",
             R"({"action":"register","names":["ole"]})", "200"); },
       "ole", "1 0"},
      {"in-band: register", [&] { operserv("register olga olgapass1"); }, "olga", "1 0"},
      {"in-band: level", [&] {
         chief.send(frame_bytes(606, "olga moderator"));
         (void)chief.until_quiet(); },
       "olga", "2 0"},
      {"in-band: unregister", [&] {
         chief.send(frame_bytes(8124, "olga bye"));
         (void)chief.until_quiet(); },
       "olga", "none"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_TRUE(account_becomes(*south_, step.name, step.expected))
        << "south holds " << account_on(*south_, step.name) << "; north "
        << account_on(*north_, step.name) << "\n" << north_->err() << south_->err();
  }

  // A password the page sets is the one south's login asks for.
  Client watcher(south_->port);
  ASSERT_EQ(login_answer(watcher, "watcher", "x"), 3) << south_->err();
  api("POST", "/api/v1/admin/users/registered",
      R"({"username":"pia","password":"piapass1","level":1})", "201");
  ASSERT_TRUE(account_becomes(*south_, "pia", "1 0")) << south_->err();
  EXPECT_TRUE(south_admits(watcher, "pia", "piapass1")) << south_->err();
  // Logins are tried only once south holds the new password: a refused try would put the
  // test's address in the reconnect cooldown and refuse the next ones too.
  const std::string pia_hash_sql = "SELECT password_hash FROM users WHERE username_key = 'pia'";
  const std::string old_hash = sqlite_query(south_->database(), pia_hash_sql);
  api("PUT", "/api/v1/admin/users" + account_path(*north_, "pia").substr(30) + "/password",
      R"({"password":"piapass2"})", "200");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sqlite_query(south_->database(), pia_hash_sql) == old_hash &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(south_admits(watcher, "pia", "piapass2")) << south_->err();
  EXPECT_FALSE(south_admits(watcher, "pia", "piapass1")) << south_->err();

  // A guest registers himself with NickServ (typed twice): south knows the account, and
  // its password.
  {
    Client gil(north_->port);
    ASSERT_EQ(login_answer(gil, "gil", "gilpass1"), 3) << north_->err();
    for (int typed = 0; typed < 2; ++typed) {
      gil.send(frame_bytes(205, "NickServ register gilpass1"));
      (void)gil.until_quiet();
    }
    EXPECT_TRUE(account_becomes(*north_, "gil", "1 0")) << north_->err();
    EXPECT_TRUE(account_becomes(*south_, "gil", "1 0")) << south_->err();
  }
  no_failures();
}

TEST_F(LinkedAccountWritesEndToEnd, AccountsAnImportWritesReachSouthAtOnce) {
  const unsigned short admin = start_linked();
  ASSERT_FALSE(testing::Test::HasFailure());
  const std::filesystem::path install = north_->scratch / "install";
  write_installation(install, {}, "p");
  const std::string started = start_users_import(admin, install);
  ASSERT_TRUE(started.starts_with("HTTP/1.1 202 ")) << started;

  // The import's users file holds alice (level 2) and bob (level 1).
  const std::string levels =
      "SELECT group_concat(username || ' ' || level, ', ') FROM (SELECT username, level FROM users "
      "JOIN registration_presence ON registration_presence.user_id = users.id WHERE present = 1 "
      "AND username_key IN ('alice', 'bob') ORDER BY username_key)";
  EXPECT_TRUE(sqlite_answer_becomes(north_->database(), levels, "alice 2, bob 1", 30s))
      << north_->err();
  EXPECT_TRUE(sqlite_answer_becomes(south_->database(), levels, "alice 2, bob 1", 20s))
      << "south holds " << sqlite_query(south_->database(), levels) << "\n"
      << north_->err() << south_->err();
  Client watcher(south_->port);
  ASSERT_EQ(login_answer(watcher, "watcher", "x"), 3) << south_->err();
  EXPECT_TRUE(south_admits(watcher, "alice", "alice-secret")) << south_->err();
  no_failures();
}

// A level set on north's page for an account whose user is online on south, cloaked: set
// to User, she is no longer cloaked there, and south's plain members see her again.
TEST_F(LinkedAccountWritesEndToEnd, ALevelSetOnNorthUncloaksTheUserOnSouth) {
  const unsigned short admin = start_linked();
  ASSERT_FALSE(testing::Test::HasFailure());
  const std::string created =
      admin_call(admin, "POST", "/api/v1/admin/users/registered", "",
                 R"({"username":"cleo","password":"cleopass1","level":2})");
  ASSERT_TRUE(created.starts_with("HTTP/1.1 201 ")) << created;
  ASSERT_TRUE(account_becomes(*south_, "cleo", "2 0")) << south_->err();
  Client cleo(south_->port);
  ASSERT_EQ(login_answer(cleo, "cleo", "cleopass1"), 3) << south_->err();
  Client pat(south_->port);
  ASSERT_EQ(login_answer(pat, "pat", "x"), 3) << south_->err();
  for (Client* member : {&cleo, &pat}) {
    join_channel(*member, "#c");
  }
  (void)pat.until_quiet();
  cleo.send(frame_bytes(652, "1"));
  ASSERT_EQ(count_holding(frames_until_holding(pat, 407, "#c cleo ", 20s), 407, "#c cleo "), 1U)
      << south_->err();

  const std::string lowered = admin_call(admin, "PUT", account_path(*north_, "cleo") + "/level",
                                         "", R"({"level":1})");
  ASSERT_TRUE(lowered.starts_with("HTTP/1.1 200 ")) << lowered;
  EXPECT_EQ(count_holding(frames_until_holding(pat, 406, "#c cleo ", 20s), 406, "#c cleo "), 1U)
      << south_->err();
  EXPECT_TRUE(members_become(pat, "#c", {"cleo", "pat"})) << south_->err();
  no_failures();
}

} // namespace
} // namespace linked_account_writes_test
} // namespace kestrum::e2e

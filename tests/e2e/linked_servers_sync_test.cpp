// Two real servers that sync when they link: users and channels that were there before
// the link are known on the other side after it (whois answers them online, a member
// list shows them), a user whose nick the other side bans is not taken there and is told
// so at home, an account registered on north logs in on south, a killed south comes back
// with its users and learns north's again, each once, an Admin's disconnect drops
// each side's users on the other, as does the administration's disconnect, of which
// operators are told, and a password set on north holds on south. A name registered on
// each side while the two were apart, in the same second, is one account on both once
// they link, chosen alike on both.

#include <algorithm>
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
namespace linked_servers_sync_test {
namespace {

using namespace std::chrono_literals;

// Whether `client` is told, within 30 s, that `nick` is online behind a link (a 604
// whose status is "Remote"); asked again while the answer says otherwise.
::testing::AssertionResult online_remotely(Client& client, const std::string& nick) {
  return whois_becomes(client, nick, "\"Remote");
}

class LinkedServersSyncEndToEnd : public NorthSouthLinkedTest {
protected:
  // Alice on north and bob on south, both in #room, once each side lists both there.
  void meet_in_room(Client& alice, Client& bob) {
    log_in(alice, "alice", *north_);
    join_channel(alice, "#room");
    log_in(bob, "bob", *south_);
    join_channel(bob, "#room");
    ASSERT_TRUE(members_become(alice, "#room", {"alice", "bob"})) << north_->err();
    ASSERT_TRUE(members_become(bob, "#room", {"alice", "bob"})) << south_->err();
  }

  // The link as both sides log it once it is up.
  bool linked(std::size_t times = 1) {
    const std::string line = "KESTRUM_SERVER_LINK_DIALECT direction=outbound host=south.example";
    return wait_for_count(*north_, line, times);
  }

  // Rita's account, registered on north at level 2, stored on south once the two have
  // linked and synced.
  void linked_with_rita_on_south() {
    sqlite_exec(north_->database(), sealed_registered_account_sql(
                                        *north_, "52495441000000000000000000000001", "Rita", 2));
    start(*south_);
    start(*north_);
    ASSERT_TRUE(linked()) << north_->err();
    const std::string level = "SELECT level FROM users WHERE username_key = 'rita'";
    (void)sqlite_answer_becomes(south_->database(), level, "2", 30s);
    ASSERT_EQ(sqlite_query(south_->database(), level), "2") << south_->err();
  }

  void no_failures() {
    for (const LinkedServer* server : {north_, south_}) {
      EXPECT_EQ(server->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << server->err();
      EXPECT_EQ(server->err().find("KESTRUM_SERVER_LINK_SYNC_DEGRADED"), std::string::npos)
          << server->err();
    }
  }

  // Links north to south (north dials again only after an hour, which keeps a drop in
  // view) with boss, an Admin registered on north as `boss_id_hex`: alice and bob meet in
  // #room, then boss logs in on north.
  void meet_with_boss_on_north(const std::string& boss_id_hex) {
    LinkRow north_row;
    north_row.reconnect_seconds = 3600;
    sqlite_exec(north_->database(),
                "DELETE FROM linked_servers;" +
                    sealed_registered_account_sql(*north_, boss_id_hex, "boss", 3));
    configure_link(*north_, *south_, north_row);
    start(*south_);
    start(*north_);
    ASSERT_TRUE(linked()) << north_->err();
    alice_.emplace(north_->port);
    bob_.emplace(south_->port);
    meet_in_room(*alice_, *bob_);
    if (HasFatalFailure()) {
      return;
    }
    boss_.emplace(north_->port);
    ASSERT_EQ(login_answer(*boss_, "boss", "e2e-secret"), 3) << north_->err();
  }

  // The clients end before the servers do.
  void TearDown() override {
    boss_.reset();
    bob_.reset();
    alice_.reset();
    NorthSouthLinkedTest::TearDown();
  }

  std::optional<Client> alice_;
  std::optional<Client> bob_;
  std::optional<Client> boss_;
};

TEST_F(LinkedServersSyncEndToEnd, SouthsUsersAndChannelsFromBeforeTheLinkReachNorth) {
  start(*south_);
  Client bob(south_->port);
  log_in(bob, "bob", *south_);
  join_channel(bob, "#south");
  join_channel(bob, "#both");
  start(*north_);
  ASSERT_TRUE(linked()) << north_->err();
  Client alice(north_->port);
  log_in(alice, "alice", *north_);
  EXPECT_TRUE(online_remotely(alice, "bob")) << north_->err();
  join_channel(alice, "#south");
  join_channel(alice, "#both");

  EXPECT_TRUE(members_become(alice, "#south", {"alice", "bob"})) << north_->err();
  EXPECT_TRUE(members_become(alice, "#both", {"alice", "bob"})) << north_->err();
  no_failures();
}

TEST_F(LinkedServersSyncEndToEnd, NorthsUsersFromBeforeTheLinkReachSouth) {
  start(*north_);
  Client alice(north_->port);
  log_in(alice, "alice", *north_);
  join_channel(alice, "#north");
  start(*south_);
  ASSERT_TRUE(linked()) << north_->err();
  Client bob(south_->port);
  log_in(bob, "bob", *south_);
  EXPECT_TRUE(online_remotely(bob, "alice")) << south_->err();
  join_channel(bob, "#north");
  EXPECT_TRUE(members_become(bob, "#north", {"alice", "bob"})) << south_->err();
  no_failures();
}

TEST_F(LinkedServersSyncEndToEnd, AnAccountRegisteredOnNorthLogsInOnSouthWithItsPassword) {
  ASSERT_NO_FATAL_FAILURE(linked_with_rita_on_south());
  Client impostor(south_->port);
  EXPECT_NE(login_answer(impostor, "Rita", "not-hers"), 3) << south_->err();
  Client rita(south_->port);
  EXPECT_EQ(login_answer(rita, "Rita", "e2e-secret"), 3) << south_->err();
  no_failures();
}

TEST_F(LinkedServersSyncEndToEnd, APasswordAnAdministratorSetsOnNorthIsRitasOnSouthToo) {
  ASSERT_NO_FATAL_FAILURE(linked_with_rita_on_south());

  // Every credential write seals afresh, so the sealed copy changes with each stored password
  // (the hash may stay pending throughout).
  const std::string hash = "SELECT hex(password_ciphertext) FROM user_link_sync JOIN users ON "
                           "users.id = user_id WHERE username_key = 'rita'";
  const std::string hash_before = sqlite_query(south_->database(), hash);
  const unsigned short admin = listening_port(north_->err());
  ASSERT_NE(admin, 0) << north_->err();
  const std::string answer =
      admin_call(admin, "PUT", "/api/v1/admin/users/52495441-0000-0000-0000-000000000001/password",
                 "", R"({"password":"rita-new-secret"})");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;

  // South learns the account's new password: it lets Rita in with it, and no longer with
  // the old one.
  (void)sqlite_answer_becomes(
      south_->database(), hash, [&](const std::string& now) { return now != hash_before; }, 30s);
  ASSERT_NE(sqlite_query(south_->database(), hash), hash_before) << south_->err();
  Client old(south_->port);
  EXPECT_NE(login_answer(old, "Rita", "e2e-secret"), 3) << south_->err();
  Client rita(south_->port);
  EXPECT_EQ(login_answer(rita, "Rita", "rita-new-secret"), 3) << south_->err();
  EXPECT_EQ(north_->err().find("KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED"), std::string::npos)
      << north_->err();
  no_failures();
}

TEST_F(LinkedServersSyncEndToEnd, AUserSouthBansIsNotTakenThereAndIsToldAtHome) {
  sqlite_exec(south_->database(),
              "INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, reason) VALUES "
              "(x'000102030405060708090a0b0c0d0e0f', 'eve', NULL, '2026-01-01T00:00:00.000Z', "
              "'not here');"
              "INSERT INTO ban_link_sync (ban_id, admin, banned_at) VALUES "
              "(x'000102030405060708090a0b0c0d0e0f', 'SouthConsole', 1767225600);");
  start(*north_);
  Client eve(north_->port);
  log_in(eve, "eve", *north_);
  join_channel(eve, "#north");
  Client alice(north_->port);
  log_in(alice, "alice", *north_);
  join_channel(alice, "#north");
  (void)eve.until_quiet();
  start(*south_);
  ASSERT_TRUE(linked()) << north_->err();
  Client bob(south_->port);
  log_in(bob, "bob", *south_);
  join_channel(bob, "#north");
  EXPECT_TRUE(members_become(bob, "#north", {"alice", "bob"})) << south_->err();
  // South's kick reaches eve at home.
  bool told = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!told && std::chrono::steady_clock::now() < deadline) {
    for (const Frame& frame : eve.frames(1, 1s)) {
      told = told || frame.payload.find("south") != std::string::npos;
    }
  }
  EXPECT_TRUE(told) << north_->err();
}

TEST_F(LinkedServersSyncEndToEnd, AKilledSouthComesBackAndSyncsAgain) {
  start(*south_);
  start(*north_);
  ASSERT_TRUE(linked()) << north_->err();
  Client alice(north_->port);
  {
    Client bob(south_->port);
    meet_in_room(alice, bob);
    if (HasFatalFailure()) {
      return;
    }

    south_->process->signal(SIGKILL);
    (void)south_->process->wait();
    south_->process.reset();
    EXPECT_TRUE(members_become(alice, "#room", {"alice"})) << north_->err();
  }

  start(*south_);
  Client carol(south_->port);
  log_in(carol, "carol", *south_);
  join_channel(carol, "#room");
  ASSERT_TRUE(linked(2)) << north_->err();
  EXPECT_TRUE(members_become(alice, "#room", {"alice", "carol"})) << north_->err();
  EXPECT_TRUE(members_become(carol, "#room", {"alice", "carol"})) << south_->err();
}

TEST_F(LinkedServersSyncEndToEnd, AnAdminOnNorthDisconnectsSouthAndEachSideDropsTheOthersUsers) {
  ASSERT_NO_FATAL_FAILURE(meet_with_boss_on_north("424f5353000000000000000000000001"));
  Client& alice = *alice_;
  Client& bob = *bob_;
  Client& boss = *boss_;
  boss.send(frame_bytes(10101, "south.example"));
  EXPECT_TRUE(members_become(alice, "#room", {"alice"})) << north_->err();
  EXPECT_TRUE(members_become(bob, "#room", {"bob"})) << south_->err();

  // South is still in north's stored list, only no longer linked; a host nobody knows is
  // no server at all.
  const auto told = [&boss](const std::string& host, const std::string& text) {
    boss.send(frame_bytes(10101, host));
    const std::vector<Frame> got = boss.drain();
    return std::ranges::any_of(got, [&](const Frame& frame) {
      return frame.payload.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(told("SOUTH.example", "Cannot disconnect server SOUTH.example.")) << north_->err();
  EXPECT_TRUE(told("east.example", "No such server.")) << north_->err();
  no_failures();
}

TEST_F(LinkedServersSyncEndToEnd, TheAdministrationDisconnectsALinkAndOperatorsAreTold) {
  ASSERT_NO_FATAL_FAILURE(meet_with_boss_on_north("424f5353000000000000000000000002"));
  Client& alice = *alice_;
  Client& bob = *bob_;
  Client& boss = *boss_;
  (void)boss.until_quiet();

  const unsigned short admin_port = listening_port(north_->err());
  ASSERT_NE(admin_port, 0) << north_->err();
  const std::string host = "127.0.0.1:" + std::to_string(admin_port);
  const auto disconnect = [&] {
    const std::string body =
        R"({"hostname":"south.example","port":)" + std::to_string(south_->port) + "}";
    return http_exchange(admin_port, "POST /api/v1/admin/linked-servers/disconnect HTTP/1.1\r\n"
                                     "Host: " + host + "\r\nOrigin: http://" + host +
                                     "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " + std::to_string(body.size()) +
                                     "\r\n\r\n" + body);
  };
  const std::string closed = disconnect();
  EXPECT_TRUE(closed.starts_with("HTTP/1.1 204 ")) << closed << north_->err();
  EXPECT_TRUE(members_become(alice, "#room", {"alice"})) << north_->err();
  EXPECT_TRUE(members_become(bob, "#room", {"bob"})) << south_->err();
  const std::vector<Frame> notices = boss.drain();
  EXPECT_EQ(std::ranges::count_if(notices, [](const Frame& frame) {
              return frame.payload.find("Disconnected from south.example - disconnect requested by "
                                        "NorthConsole.") != std::string::npos;
            }),
            1);

  // South stays configured on north, only no longer linked.
  const std::string again = disconnect();
  EXPECT_TRUE(again.starts_with("HTTP/1.1 409 ")) << again;
  no_failures();
}

// North and south, each with accounts of the same names made on it while the two were
// apart (through the administration API) and then linked.
class NamesRegisteredApartEndToEnd : public LinkedServersTest {
protected:
  struct Account {
    std::string name;
    std::string password;
    int level = 1;
  };

  void SetUp() override {
    north_ = &add_server("north.example", "NorthConsole");
    south_ = &add_server("south.example", "SouthConsole");
    // gina's logins follow each other quickly.
    sqlite_exec(north_->database(), no_reconnect_cooldown_sql());
  }

  static void make(LinkedServer& server, const Account& account) {
    const unsigned short admin = listening_port(server.err());
    ASSERT_NE(admin, 0) << server.err();
    const std::string answer = admin_call(
        admin, "POST", "/api/v1/admin/users/registered", "",
        R"({"username":")" + account.name + R"(","password":")" + account.password +
            R"(","level":)" + std::to_string(account.level) + "}");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 201 ")) << answer;
  }

  static std::string level_on(const LinkedServer& server, const std::string& name) {
    return sqlite_query(server.database(),
                        "SELECT level FROM users WHERE username_key = '" + name + "'");
  }

  LinkedServer* north_ = nullptr;
  LinkedServer* south_ = nullptr;
};

// Both servers see the same pair of accounts under each name, so both keep the same one:
// the one registered first, else the lower level, else the password that sorts first. The
// other server takes it (a user logged in there with the other password is ended), and
// each side writes which it kept.
TEST_F(NamesRegisteredApartEndToEnd, ANameRegisteredOnBothSidesApartIsOneAccountOnceLinked) {
  struct Case {
    Account north;
    Account south;
    std::int64_t north_created = 0; // as both sides' rows record the registration
    std::int64_t south_created = 0;
    bool south_kept = false;
    int level = 1; // the level both hold afterwards
  };
  const std::vector<Case> cases = {
      // The lower level wins a tie of the registration times.
      {{"gina", "north-pw-1", 2}, {"gina", "south-pw-1", 1}, 1000, 1000, true, 1},
      {{"hugo", "same-pw-1", 1}, {"hugo", "same-pw-1", 3}, 1000, 1000, false, 1},
      // The one registered first wins, whatever its level.
      {{"ivy", "north-pw-2", 1}, {"ivy", "south-pw-2", 2}, 1000, 900, true, 2},
  };
  start(*north_);
  start(*south_);
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(make(*north_, c.north));
    ASSERT_NO_FATAL_FAILURE(make(*south_, c.south));
  }
  stop(*north_);
  stop(*south_);
  // Made in the same millisecond on both: the two accounts of each name carry one version.
  for (const Case& c : cases) {
    for (auto [server, created] : {std::pair{north_, c.north_created}, {south_, c.south_created}}) {
      sqlite_exec(server->database(),
                  "UPDATE user_link_sync SET changed_at = 1800000000000, created = " +
                      std::to_string(created) + ", registered_at = " + std::to_string(created) +
                      "000 WHERE user_id = (SELECT id FROM users WHERE "
                      "username_key = '" + c.north.name + "');");
    }
  }
  link(*north_, *south_);
  start(*north_);
  // gina is online on north with north's password when the link comes up.
  Client gina(north_->port);
  ASSERT_EQ(login_answer(gina, "gina", "north-pw-1"), 3) << north_->err();
  start(*south_);
  ASSERT_TRUE(wait_for_count(*north_, dialled_line(*south_), 1)) << north_->err();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.north.name);
    const std::string line = "KESTRUM_SERVER_LINK_REGISTERED_NAME_CONFLICT user=" + c.north.name;
    EXPECT_TRUE(wait_for_count(*north_, line + (c.south_kept ? " kept=peer" : " kept=here"), 1))
        << north_->err();
    EXPECT_TRUE(wait_for_count(*south_, line + (c.south_kept ? " kept=here" : " kept=peer"), 1))
        << south_->err();
    for (const LinkedServer* server : {north_, south_}) {
      EXPECT_EQ(level_on(*server, c.north.name), std::to_string(c.level)) << server->name;
    }
  }
  // gina's password is south's on both now: north ended her session, and only south's
  // password lets her in there.
  EXPECT_TRUE(gina.closed_within(30s)) << north_->err();
  const std::vector<Frame> told = gina.frames(100, 1s);
  EXPECT_TRUE(holds_frame(told, Frame{404, "You were killed by server north.example."}))
      << testing::PrintToString(told);
  Client watcher(north_->port);
  log_in(watcher, "watcher", *north_);
  ASSERT_TRUE(wait_until_offline(watcher, "gina"));
  Client old(north_->port);
  EXPECT_NE(login_answer(old, "gina", "north-pw-1"), 3) << north_->err();
  Client kept(north_->port);
  EXPECT_EQ(login_answer(kept, "gina", "south-pw-1"), 3) << north_->err();
  for (const LinkedServer* server : {north_, south_}) {
    EXPECT_EQ(server->err().find("KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED"), std::string::npos)
        << server->err();
  }
}

} // namespace
} // namespace linked_servers_sync_test
} // namespace kestrum::e2e

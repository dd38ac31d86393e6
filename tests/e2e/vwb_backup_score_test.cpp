// The backup score in the greeting against the real `serve`: a user with an owner row in
// the backup registry gets the score line after the message of the day, one without gets
// none. The registered users list shows an owner's figures as the registry totals them
// (the owner row's own counters and every server's tally row), and null for an account
// the registry has no owner of.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class VwbBackupScoreEndToEnd : public OpenNapServerTest {};

TEST_F(VwbBackupScoreEndToEnd, TheGreetingShowsTheScoreOfUsersWithAnOwnerRow) {
  start_server("vwb-backup-score", [](unsigned short port) {
    return open_nap_settings_sql(port, "Welcome") +
           backup_switch_sql(true);
  });
  // Three MiB accepted and nothing spent: a score of 3 MiB.
  sqlite_exec(root_ / "vwb-backup.sqlite",
              "INSERT INTO backup_owners (username_key, owner_key, last_seen_at, created_at, "
              "accept_bytes) VALUES ('alice', zeroblob(32), 1, 1, 3145728)");

  Client alice(port_);
  ASSERT_TRUE(alice.connected());
  alice.send(frame_bytes(2, "Alice anything 0 \"e2e client 1.0\" 3"));
  const std::vector<Frame> greeting = alice.frames(5, 20s);
  ASSERT_EQ(greeting.size(), 5U) << server_->err_so_far();
  EXPECT_EQ(greeting[3], (Frame{621, "Welcome"}));
  EXPECT_EQ(greeting[4].type, 621);
  EXPECT_TRUE(greeting[4].payload.ends_with(": 3")) << greeting[4];

  Client bob(port_);
  ASSERT_TRUE(bob.connected());
  bob.send(frame_bytes(2, "bob anything 0 \"e2e client 1.0\" 3"));
  const std::vector<Frame> plain = bob.frames(5, 3s);
  ASSERT_EQ(plain.size(), 4U) << server_->err_so_far();
  EXPECT_EQ(plain[3], (Frame{621, "Welcome"}));
}

TEST_F(VwbBackupScoreEndToEnd, TheRegisteredListTotalsEachServersTalliesAndShowsNullWithoutAnOwner) {
  constexpr std::string_view kAliceHex = "0A0000000000400080000000000000A1";
  constexpr std::string_view kBobHex = "0A0000000000400080000000000000B0";
  start_server("vwb-backup-figures", [&](unsigned short port) {
    return open_nap_settings_sql(port, "Welcome") + backup_switch_sql(true) +
           registered_account_sql(std::string(kAliceHex), "Alice", 1) +
           registered_account_sql(std::string(kBobHex), "bob", 1);
  });
  const unsigned short admin_port = listening_port(server_->err_so_far());
  ASSERT_NE(admin_port, 0) << server_->err_so_far();
  // Alice's own counters, and the tally rows this server and another one added for her.
  sqlite_exec(root_ / "vwb-backup.sqlite",
              "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at, "
              "accept_bytes, assist_bytes) VALUES (7, 'alice', zeroblob(32), 1, 1, 1000, 50);"
              "INSERT INTO backup_owner_tallies (owner_id, server_key, accept_bytes, assist_bytes, "
              "restore_bytes, deducted_bytes) VALUES (7, randomblob(16), 200, 7, 30, 10), "
              "(7, randomblob(16), 300, 3, 0, 0)");

  const std::string listed =
      http_body(admin_call(admin_port, "GET", "/api/v1/admin/users/registered?sort=username"));
  // Earned 1000 + 500 accepted and 60 assisted, less 30 restored and 10 taken back.
  EXPECT_NE(listed.find(R"("username":"Alice",)"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("backup":{"usage":0,"assist":60,"restore":30,"score":1520}})"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find(R"("passwordUnset":false,"backup":null})"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(R"("backup":{"usage":0,"assist":0,"restore":0,"score":0})"),
            std::string::npos)
      << listed;
}

} // namespace
} // namespace kestrum::e2e

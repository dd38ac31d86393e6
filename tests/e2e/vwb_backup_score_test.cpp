// The backup score in the greeting against the real `serve`: a user with an owner row in
// the backup registry gets the score line after the message of the day, one without gets
// none.

#include <chrono>
#include <string>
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

} // namespace
} // namespace kestrum::e2e

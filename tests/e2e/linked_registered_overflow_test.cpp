// A network with more registered accounts than one initial sync carries: north holds
// 5,000 accounts, and both servers a session capacity of 10, so north's burst towards
// south carries 4,132 of them (the frame budget is 4,096 + 4 x 10 frames, and the
// listing holds as many accounts: the own alias, the console user's state, the 214 and
// the batch marker take four frames). The other 868 follow after the burst; once they
// have, every account of north logs in on south with its password and nobody else takes
// its name there, north says how many did not travel with the burst (its log line and
// its administration's link list), and each account on south is as old as north says.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/digests.hpp"
#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_registered_overflow_test {
namespace {

using namespace std::chrono_literals;

constexpr int kAccounts = 5000;

class LinkedRegisteredOverflowEndToEnd : public NorthSouthLinkedTest {};

TEST_F(LinkedRegisteredOverflowEndToEnd, AccountsBeyondTheBudgetFollowTheBurstAndKeepTheirNames) {
  // South takes a burst up to its own budget: the same capacity on both sides. (Without
  // the reconnect cooldown, a refused login does not hold the next one back.)
  sqlite_exec(north_->database(),
              bulk_accounts_sql(*north_, kAccounts) + runtime_settings_sql({{"maxSessions", "10"}}));
  sqlite_exec(south_->database(),
              runtime_settings_sql({{"maxSessions", "10"}}) + no_reconnect_cooldown_sql());
  start(*south_);
  start(*north_);
  ASSERT_TRUE(wait_for_count(*north_, "KESTRUM_SERVER_LINK_SYNC_DEGRADED "
                                      "error_id=registered-account-skipped reason=frame-budget "
                                      "count=868",
                             1))
      << north_->err();
  ASSERT_TRUE(wait_for_count(*north_,
                             "KESTRUM_SERVER_LINK_REGISTERED_SYNC_FOLLOWED host=south.example "
                             "count=868",
                             1, 120s))
      << north_->err();
  const std::string members = "SELECT count(*) FROM users WHERE username_key LIKE 'member%'";
  ASSERT_TRUE(sqlite_answer_becomes(south_->database(), members, std::to_string(kAccounts), 120s))
      << sqlite_query(south_->database(), members) << south_->err();

  // North's administration lists what its burst left out, and that nothing still waits.
  const unsigned short admin = listening_port(north_->err());
  ASSERT_NE(admin, 0) << north_->err();
  const std::string listed = http_body(admin_call(admin, "GET", "/api/v1/admin/linked-servers"));
  EXPECT_NE(listed.find(R"("accountsLeftOut":868,"accountsPending":0)"), std::string::npos)
      << listed;

  // An account is as old as north says, whether it came in the burst or after it.
  const auto created_at = [&](const std::string& name) {
    return std::stoll(sqlite_query(south_->database(),
                                   "SELECT created_at FROM users WHERE username_key = '" + name + "'"));
  };
  EXPECT_EQ(created_at("member00001"), 1700000001);
  EXPECT_EQ(created_at("member05000"), 1700005000);

  // Accounts left out of the burst are their owners' on south: the password lets the
  // owner in, and nobody else takes the name.
  for (const char* name : {"member04133", "member05000"}) {
    SCOPED_TRACE(name);
    Client impostor(south_->port);
    EXPECT_NE(login_answer(impostor, name, "not-the-password"), 3) << south_->err();
    Client owner(south_->port);
    EXPECT_EQ(login_answer(owner, name, "e2e-secret"), 3) << south_->err();
  }
  EXPECT_EQ(south_->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << south_->err();
  EXPECT_EQ(north_->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << north_->err();
}

} // namespace
} // namespace linked_registered_overflow_test
} // namespace kestrum::e2e

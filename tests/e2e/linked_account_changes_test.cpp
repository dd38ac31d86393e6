// Two real linked servers, north and south, that both hold the registered account Rita:
// what an administrator changes in her account on north reaches south's copy of it (her
// recovery address, set and then removed; her points balance), and what changes on the
// server that holds her balance while she is online there comes back to north.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_account_changes_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRitaHex = "52495441000000000000000000000001";
constexpr std::string_view kRitaPath = "/api/v1/admin/users/52495441-0000-0000-0000-000000000001";

class LinkedAccountChangesEndToEnd : public LinkedServersTest {
protected:
  void SetUp() override {
    north_ = &add_server("north.example", "NorthConsole");
    south_ = &add_server("south.example", "SouthConsole");
    for (const LinkedServer* server : {north_, south_}) {
      sqlite_exec(server->database(), points_enabled_sql());
    }
    sqlite_exec(north_->database(),
                sealed_registered_account_sql(*north_, std::string(kRitaHex), "Rita", 2));
    link(*north_, *south_);
  }

  // Both servers started and linked, and Rita's account known on south; the port of
  // north's administration API.
  unsigned short linked_with_rita_on_south() {
    start(*south_);
    start(*north_);
    const std::string line = "KESTRUM_SERVER_LINK_DIALECT direction=outbound host=south.example";
    EXPECT_TRUE(wait_for_count(*north_, line, 1)) << north_->err();
    EXPECT_TRUE(south_becomes("SELECT level FROM users WHERE username_key = 'rita'", "2"))
        << south_->err();
    const unsigned short admin = listening_port(north_->err());
    EXPECT_NE(admin, 0) << north_->err();
    return admin;
  }

  // Asks south's database `sql` until it answers `expected`, or 30 s have passed.
  bool south_becomes(const std::string& sql, const std::string& expected) {
    return sqlite_answer_becomes(south_->database(), sql, expected, 30s);
  }

  void no_failures() {
    for (const LinkedServer* server : {north_, south_}) {
      EXPECT_EQ(server->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << server->err();
      EXPECT_EQ(server->err().find("_SYNC_DEGRADED"), std::string::npos) << server->err();
    }
  }

  LinkedServer* north_ = nullptr;
  LinkedServer* south_ = nullptr;
};

TEST_F(LinkedAccountChangesEndToEnd, ARecoveryAddressSetAndRemovedOnNorthIsSetAndRemovedOnSouth) {
  const unsigned short admin = linked_with_rita_on_south();
  ASSERT_FALSE(testing::Test::HasFailure());
  // South keeps the account under an id of its own.
  const std::string address =
      "SELECT COALESCE((SELECT address FROM account_recovery_emails WHERE user_id = (SELECT id "
      "FROM users WHERE username_key = 'rita')), 'none')";
  ASSERT_EQ(sqlite_query(south_->database(), address), "none");

  const std::string path = std::string(kRitaPath) + "/recovery-email";
  const std::string set = admin_call(admin, "PUT", path, "", R"({"address":"rita@e2e.example"})");
  ASSERT_TRUE(set.starts_with("HTTP/1.1 200 ")) << set;
  EXPECT_TRUE(south_becomes(address, "rita@e2e.example")) << south_->err();

  const std::string removed = admin_call(admin, "DELETE", path, "", "");
  ASSERT_TRUE(removed.starts_with("HTTP/1.1 200 ")) << removed;
  EXPECT_TRUE(south_becomes(address, "none")) << south_->err();
  no_failures();
}

TEST_F(LinkedAccountChangesEndToEnd, APointsBalanceChangedOnNorthIsRitasOnSouth) {
  const unsigned short admin = linked_with_rita_on_south();
  ASSERT_FALSE(testing::Test::HasFailure());
  const std::string balance =
      "SELECT balance FROM point_accounts WHERE user_id = (SELECT id FROM users WHERE "
      "username_key = 'rita')";
  ASSERT_EQ(sqlite_query(south_->database(), balance), "0");

  const std::string adjusted =
      admin_call(admin, "POST", std::string(kRitaPath) + "/points/adjustments", "",
                 R"({"delta":25,"reason":"e2e"})");
  ASSERT_TRUE(adjusted.starts_with("HTTP/1.1 200 ")) << adjusted;
  EXPECT_EQ(http_body(adjusted), R"({"outcome":"applied","balance":25})");
  EXPECT_TRUE(south_becomes(balance, "25")) << south_->err();
  no_failures();
}

// Rita online on south: south holds her balance, so an adjustment made on north goes there
// as a delta. South's new balance must come back, or north keeps showing its old copy and
// counts the next adjustment from it.
TEST_F(LinkedAccountChangesEndToEnd, AnAdjustmentOnNorthWhileRitaIsOnSouthComesBackAsSouthsBalance) {
  const unsigned short admin = linked_with_rita_on_south();
  ASSERT_FALSE(testing::Test::HasFailure());
  const std::string balance =
      "SELECT balance FROM point_accounts WHERE user_id = (SELECT id FROM users WHERE "
      "username_key = 'rita')";
  Client rita(south_->port);
  ASSERT_EQ(login_answer(rita, "Rita", "e2e-secret"), 3) << south_->err();
  // Her login raises her to the initial grant, which north hears of.
  ASSERT_TRUE(south_becomes(balance, "10")) << south_->err();
  ASSERT_TRUE(sqlite_answer_becomes(north_->database(), balance, "10", 30s)) << north_->err();

  const std::string path = std::string(kRitaPath) + "/points/adjustments";
  const std::string first = admin_call(admin, "POST", path, "", R"({"delta":25,"reason":"e2e"})");
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200 ")) << first;
  EXPECT_EQ(http_body(first), R"({"outcome":"applied","balance":35})");
  EXPECT_TRUE(south_becomes(balance, "35")) << south_->err();
  EXPECT_TRUE(sqlite_answer_becomes(north_->database(), balance, "35", 30s)) << north_->err();

  const std::string second = admin_call(admin, "POST", path, "", R"({"delta":5,"reason":"e2e"})");
  ASSERT_TRUE(second.starts_with("HTTP/1.1 200 ")) << second;
  EXPECT_EQ(http_body(second), R"({"outcome":"applied","balance":40})");
  EXPECT_TRUE(south_becomes(balance, "40")) << south_->err();
  no_failures();
}

} // namespace
} // namespace linked_account_changes_test
} // namespace kestrum::e2e

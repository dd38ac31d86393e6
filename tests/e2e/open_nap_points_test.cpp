// Points through the real `serve`: a registered user's balance is raised at login,
// earns with channel lines, pays for searches and shows in whois; the administrator's
// own machine adjusts it over HTTP (audited as the loopback administrator), after which
// searches are refused at the floor; a stale settings revision is refused. Browses pay
// and are refused like searches, and the floor holds for moderators too.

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

constexpr std::string_view kPointsAliceHex = "0A0000000000400080000000000000C1";
constexpr std::string_view kPointsAliceId = "0a000000-0000-4000-8000-0000000000c1";
constexpr std::string_view kPointsModHex = "0A0000000000400080000000000000C2";
constexpr std::string_view kPointsModId = "0a000000-0000-4000-8000-0000000000c2";
constexpr std::string_view kPointsSearchRefusal =
    "Not enough points to search. Talk in a channel: each message adds 7 points";

class PointsEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("points", [](unsigned short port) {
      return open_nap_settings_sql(port, "") + points_enabled_sql() + no_reconnect_cooldown_sql() +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" +
             registered_account_sql(std::string(kPointsAliceHex), "Alice", 1) +
             registered_account_sql(std::string(kPointsModHex), "Moderna", 2);
    });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  std::string balance(std::string_view id_hex = kPointsAliceHex) {
    return sqlite_query(root_ / "main.sqlite", "SELECT balance FROM point_accounts WHERE user_id = X'" +
                                                   std::string(id_hex) + "'");
  }

  // The loopback administrator moves the balance of the account `id` by `delta`.
  void adjust(std::string_view id, int delta) {
    const std::string adjusted = admin_call(
        admin_port_, "POST", "/api/v1/admin/users/" + std::string(id) + "/points/adjustments", "",
        R"({"delta":)" + std::to_string(delta) + R"(,"reason":"e2e"})");
    ASSERT_TRUE(adjusted.starts_with("HTTP/1.1 200 ")) << adjusted;
  }

  unsigned short admin_port_ = 0;
};

TEST_F(PointsEndToEnd, ARegisteredUserEarnsPaysAndIsRefusedAtTheFloor) {
  Client alice(port_);
  ASSERT_TRUE(alice.connected());
  alice.send(frame_bytes(2, "Alice e2e-secret 0 \"e2e client 1.0\" 3"));
  // The stored balance of 0 is raised to the initial grant, and the login says so.
  EXPECT_TRUE(any_payload_holds(alice.drain(), "Current points:  10 point"));
  EXPECT_EQ(balance(), "10");

  alice.send(frame_bytes(400, "#points"));
  (void)alice.drain();
  alice.send(frame_bytes(402, "#points hello"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{403, "#points Alice hello"}}));
  alice.send(frame_bytes(402, "#points ~not counted"));
  (void)alice.drain();

  alice.send(frame_bytes(200, "FILENAME CONTAINS \"tune\""));
  (void)frames_until(alice, 202);
  EXPECT_EQ(balance(), "16");
  alice.send(frame_bytes(603, "Alice"));
  EXPECT_TRUE(any_payload_holds(alice.drain(), "Point: 16"));

  // The loopback administrator takes the balance down to the floor.
  const std::string adjusted =
      admin_call(admin_port_, "POST",
                 "/api/v1/admin/users/" + std::string(kPointsAliceId) + "/points/adjustments", "",
                 R"({"delta":-16,"reason":"e2e"})");
  ASSERT_TRUE(adjusted.starts_with("HTTP/1.1 200 ")) << adjusted;
  EXPECT_EQ(http_body(adjusted), R"({"outcome":"applied","balance":0})");
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT actor || ' ' || target || ' ' || outcome FROM audit_events WHERE "
                         "action = 'points.balance.adjust'"),
            "loopback-admin Alice applied");

  alice.send(frame_bytes(200, "FILENAME CONTAINS \"tune\""));
  EXPECT_TRUE(any_payload_holds(alice.drain(), kPointsSearchRefusal));
  EXPECT_EQ(balance(), "0");

  // Settings are replaced only under their revision.
  const std::string read = admin_call(admin_port_, "GET", "/api/v1/admin/settings/points");
  ASSERT_TRUE(read.starts_with("HTTP/1.1 200 ")) << read;
  EXPECT_NE(read.find("ETag: \"1\""), std::string::npos) << read;
  std::string document = http_body(read);
  document.replace(0, std::string(R"({"revision":1,)").size(), "{");
  const std::string stale = admin_call(admin_port_, "PUT", "/api/v1/admin/settings/points",
                                       "If-Match: \"0\"\r\n", document);
  EXPECT_TRUE(stale.starts_with("HTTP/1.1 412 ")) << stale;
  const std::string saved = admin_call(admin_port_, "PUT", "/api/v1/admin/settings/points",
                                       "If-Match: \"1\"\r\n", document);
  EXPECT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
  EXPECT_EQ(between(saved, R"("revision":)", ','), "2");
}

TEST_F(PointsEndToEnd, BrowsesPayAndTheFloorRefusesModeratorsToo) {
  Client bob(port_);
  ASSERT_EQ(login_answer(bob, "Bob", "pw"), 3);
  Client alice(port_);
  ASSERT_EQ(login_answer(alice, "Alice", "e2e-secret"), 3);
  EXPECT_EQ(balance(), "10");

  // A browse costs what a search costs, whether it is answered or the user is away.
  alice.send(frame_bytes(211, "Bob"));
  EXPECT_EQ(frames_until(alice, 213).back().type, 213);
  EXPECT_EQ(balance(), "9");
  alice.send(frame_bytes(211, "Nobody"));
  (void)frames_until(alice, 213);
  EXPECT_EQ(balance(), "8");

  // At the floor the browse is refused with the points text and ends; nothing is taken.
  adjust(kPointsAliceId, -8);
  alice.send(frame_bytes(211, "Bob"));
  const std::vector<Frame> refused = frames_until(alice, 213);
  EXPECT_TRUE(any_payload_holds(refused, kPointsSearchRefusal));
  EXPECT_EQ(refused.back(), (Frame{213, "Bob"}));
  EXPECT_EQ(balance(), "0");

  // A moderator at the floor meets the same refusals.
  Client moderna(port_);
  ASSERT_EQ(login_answer(moderna, "Moderna", "e2e-secret"), 3);
  adjust(kPointsModId, -10);
  EXPECT_EQ(balance(kPointsModHex), "0");
  moderna.send(frame_bytes(200, "FILENAME CONTAINS \"tune\""));
  EXPECT_TRUE(any_payload_holds(frames_until(moderna, 202), kPointsSearchRefusal));
  moderna.send(frame_bytes(211, "Bob"));
  EXPECT_TRUE(any_payload_holds(frames_until(moderna, 213), kPointsSearchRefusal));
  EXPECT_EQ(balance(kPointsModHex), "0");
}

} // namespace
} // namespace kestrum::e2e

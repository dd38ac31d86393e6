// A disconnect from the administration page through the real binary, with the reconnect
// cooldown on as a fresh root has it: the user is told it was killed, the operation log
// and the diagnostic lines record a kill (not an overflowing outbox), and the address
// cooldown that follows holds for a killed ordinary user only; a reason given with the
// disconnect reaches both the operators' kill notice and the user.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace admin_disconnect {
namespace {

using namespace std::chrono_literals;

class AdminDisconnectTest : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("admin-disconnect", [](unsigned short port) {
      return open_nap_settings_sql(port, "") +
             registered_account_sql("5A000000000000000000000000000041", "Mod", 2);
    });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  // The first frame answering a login of `nick` (3 when accepted).
  Frame log_in(Client& client, const std::string& nick, const std::string& password = "x") {
    client.send(frame_bytes(2, nick + " " + password + " 0 \"e2e client 1.0\" 3"));
    const std::vector<Frame> first = client.frames(1, 20s);
    (void)client.until_quiet();
    return first.empty() ? Frame{0xFFFF, ""} : first[0];
  }

  std::string disconnect(const std::string& name, const std::string& reason_member = "") {
    return http_body(admin_call(admin_port_, "POST", "/api/v1/admin/users/online/actions", "",
                                R"({"action":"disconnect","names":[")" + name + R"("])" +
                                    reason_member + "}"));
  }

  // The operation log's logout line of `nick`, once written (empty after 10 s).
  std::string logout_line(const std::string& nick) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& line : operation_log_lines(root_)) {
        if (line.find("\"messageKey\":\"logout.completed\"") != std::string::npos &&
            line.find("\"username\":\"" + nick + "\"") != std::string::npos) {
          return line;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  // Disconnects `name` from the page: the user is told, the line ends, and the logout
  // is recorded as a kill.
  void expect_killed(Client& client, const std::string& name) {
    EXPECT_EQ(disconnect(name), R"({"results":[{"name":")" + name + R"(","result":"ok"}]})");
    // An operator also gets the kill notice first.
    EXPECT_TRUE(client.closed_within(10s));
    const std::vector<Frame> told = client.frames(10, 100ms);
    EXPECT_TRUE(!told.empty() && told.back() == (Frame{404, "You were killed."}))
        << ::testing::PrintToString(told);
    const std::string logout = logout_line(name);
    EXPECT_NE(logout.find("\"reason\":\"killed\""), std::string::npos) << logout;
  }

  unsigned short admin_port_ = 0;
};

TEST_F(AdminDisconnectTest, AKillIsRecordedAsOneAndCoolsDownOrdinaryUsersOnly) {
  // A Moderator is killed: the record says so, and the address stays free.
  Client mod(port_);
  ASSERT_EQ(log_in(mod, "Mod", "e2e-secret").type, 3);
  expect_killed(mod, "Mod");
  Client vera(port_);
  ASSERT_EQ(log_in(vera, "vera").type, 3);

  // An ordinary user is killed the same way; then the address cools down, for any name.
  expect_killed(vera, "vera");
  Client walt(port_);
  const Frame refused = log_in(walt, "walt");
  EXPECT_NE(refused.type, 3);
  EXPECT_NE(refused.payload.find("reconnecting too fast"), std::string::npos) << refused;

  const std::string err = server_->err_so_far();
  EXPECT_EQ(err.find("KESTRUM_SESSION_CLOSED_ABNORMALLY user=Mod"), std::string::npos) << err;
  EXPECT_EQ(err.find("KESTRUM_SESSION_CLOSED_ABNORMALLY user=vera"), std::string::npos) << err;
}

TEST_F(AdminDisconnectTest, TheReasonOfADisconnectReachesTheKillNoticeAndTheUser) {
  Client mod(port_);
  ASSERT_EQ(log_in(mod, "Mod", "e2e-secret").type, 3);
  Client vera(port_);
  ASSERT_EQ(log_in(vera, "vera").type, 3);

  // A Japanese reason, sent as UTF-8 JSON, reaches the CP932 sessions in CP932.
  const std::string reason = "\x8d\x72\x82\xe7\x82\xb5 3\x89\xf1\x96\xda"; // "荒らし 3回目"
  EXPECT_EQ(disconnect("vera", R"(,"reason":"荒らし 3回目")"), R"({"results":[{"name":"vera","result":"ok"}]})");
  EXPECT_TRUE(vera.closed_within(10s));
  const std::vector<Frame> told = vera.frames(10, 100ms);
  ASSERT_GE(told.size(), 2U) << ::testing::PrintToString(told);
  EXPECT_EQ(told[told.size() - 2], (Frame{404, "You were killed."}));
  EXPECT_TRUE(told.back().type == 404 && told.back().payload.ends_with(" killed vera: " + reason))
      << ::testing::PrintToString(told);

  // The operator watching kills reads the same sentence, reason and all.
  const std::vector<Frame> watched = mod.frames(1, 10s);
  ASSERT_EQ(watched.size(), 1U);
  EXPECT_TRUE(watched[0].payload.ends_with(" killed vera: " + reason)) << watched[0];

  // A reason with a control character, or one given to an action without one, refuses
  // the request as a whole: Mod stays online.
  for (const std::string body : {R"({"action":"disconnect","names":["Mod"],"reason":"a\tb"})",
                                 R"({"action":"toggleMuzzle","names":["Mod"],"reason":"x"})"}) {
    const std::string refused = admin_call(admin_port_, "POST", "/api/v1/admin/users/online/actions", "", body);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << body << "\n" << refused;
  }
  EXPECT_FALSE(mod.closed_within(500ms));
}

} // namespace
} // namespace admin_disconnect
} // namespace kestrum::e2e

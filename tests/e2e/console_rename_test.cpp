// Renaming the console user through the console settings page of the real `serve`: a
// name an online user holds is refused before anything is saved, and the console goes on
// under its old name; a name a registered account holds is refused as before; a free
// name (or the same name in another letter case) moves the console at once, out of the
// channels it was in under the old name.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace console_rename {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConsolePage = "/api/v1/admin/settings/console";

// The status code of an HTTP answer; 0 without a status line.
unsigned http_status(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12
             ? static_cast<unsigned>(std::stoul(answer.substr(9, 3)))
             : 0;
}

// The console starts as "Desk"; "Mod" is a registered account that is not logged in.
class ConsoleRenameEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("console-rename", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
             runtime_settings_sql({{"consoleUsername", "'Desk'"}}) +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" +
             registered_account_sql("5A000000000000000000000000000061", "Mod", 2);
    });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  std::string page() { return admin_call(admin_port_, "GET", kConsolePage); }
  std::string rename(const std::string& name) {
    return admin_call(admin_port_, "PUT", kConsolePage,
                      "If-Match: \"" + revision_in(page()) + "\"\r\n",
                      R"({"consoleUsername":")" + name + R"(","consoleSpeed":3})");
  }

  unsigned short admin_port_ = 0;
};

TEST_F(ConsoleRenameEndToEnd, ANameInUseIsRefusedBeforeItIsSaved) {
  auto alice = std::make_unique<Client>(port_);
  log_in_for_greeting(*alice, "alice", "anything", 4);
  Client bob(port_);
  log_in_for_greeting(bob, "bob", "anything", 4);
  ASSERT_TRUE(whois(bob, "Desk").has_value());
  const std::string before = page();

  struct Case {
    std::string name;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"alice", 409, "console_username_online"},
      {"ALICE", 409, "console_username_online"}, // the registry folds letter case
      {"Mod", 400, "invalid_console_settings"},  // an account's name, nobody on
  };
  for (const Case& c : refused) {
    const std::string answer = rename(c.name);
    EXPECT_EQ(http_status(answer), c.status) << c.name << ": " << answer;
    EXPECT_EQ(http_body(answer), R"({"error":")" + c.error + R"("})") << c.name;
    EXPECT_EQ(page(), before) << c.name; // nothing saved
  }
  // The console is still "Desk", and alice is still herself.
  EXPECT_TRUE(whois(bob, "Desk").has_value());
  EXPECT_TRUE(whois(bob, "alice").has_value());
  EXPECT_EQ(server_->err_so_far().find("console-rename-not-registered"), std::string::npos)
      << server_->err_so_far();

  // Once alice has gone, her name is free for the console.
  alice.reset();
  ASSERT_TRUE(wait_until_offline(bob, "alice"));
  const std::string moved = rename("alice");
  EXPECT_EQ(http_status(moved), 200u) << moved;
  EXPECT_TRUE(whois(bob, "alice").has_value());
  EXPECT_FALSE(whois(bob, "Desk").has_value());
}

TEST_F(ConsoleRenameEndToEnd, ARenameMovesTheConsoleOutOfItsChannels) {
  Client alice(port_);
  log_in_for_greeting(alice, "alice", "anything", 4);
  join_channel(alice, "#room");
  const std::string joined = admin_call(admin_port_, "POST", "/api/v1/console/channel/join", "",
                                        R"({"channel":"#room"})");
  ASSERT_EQ(http_status(joined), 200u) << joined;
  (void)alice.until_quiet();

  const std::string moved = rename("Front");
  ASSERT_EQ(http_status(moved), 200u) << moved;
  // The old name parts like a user who logs out, and is no member any longer.
  EXPECT_TRUE(holds_frame(alice.until_quiet(), Frame{407, "#room Desk 0 0"}));
  alice.send(frame_bytes(830, "#room"));
  const std::vector<Frame> members = frames_until(alice, 830);
  EXPECT_EQ(count_holding(members, 825, "#room Desk "), 0u) << ::testing::PrintToString(members);
  EXPECT_EQ(http_body(admin_call(admin_port_, "GET", "/api/v1/console/channel/channels")),
            R"({"channels":[]})");
  // The console under its new name joins as anyone would.
  const std::string rejoined = admin_call(admin_port_, "POST", "/api/v1/console/channel/join",
                                          "", R"({"channel":"#room"})");
  ASSERT_EQ(http_status(rejoined), 200u) << rejoined;
  EXPECT_TRUE(holds_frame(alice.until_quiet(), Frame{406, "#room Front 0 3"}));

  // Only the letter case changes: the same registry key, which the console gives up for
  // an instant and takes again under the new spelling.
  const std::string recased = rename("FRONT");
  EXPECT_EQ(http_status(recased), 200u) << recased;
  EXPECT_TRUE(whois(alice, "FRONT").has_value());
  EXPECT_EQ(server_->err_so_far().find("console-rename-not-registered"), std::string::npos)
      << server_->err_so_far();
}

} // namespace
} // namespace console_rename
} // namespace kestrum::e2e

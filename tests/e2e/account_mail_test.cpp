// Mailed temporary passwords through the real `serve` and a real mail relay on loopback
// (tests/e2e/smtp_sink.py over Debian's python3-aiosmtpd): the administration sets the
// relay and tests it, gives a user a recovery address and mails a reissue; the user logs
// in with the password from the mail; an Admin's ">admin passmail" in a channel mails a
// second one. A reissue to an account without a usable address is refused until a good
// one is set. Skipped where python3-aiosmtpd is missing.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kSystemPython = "/usr/bin/python3";
constexpr std::string_view kAliceHex = "5A000000000000000000000000000021";
constexpr std::string_view kAliceId = "5a000000-0000-0000-0000-000000000021";

bool mail_relay_available() {
  if (!std::filesystem::exists(kSystemPython)) {
    return false;
  }
  const std::filesystem::path scratch = fresh_scratch("smtp-sink-check");
  const ProcessResult checked = run_to_end(
      kSystemPython,
      {"-c", "import sys; sys.path.append('/usr/lib/python3/dist-packages'); import aiosmtpd"},
      scratch);
  return checked.exit_code == 0;
}

// The text of `path` once it exists (the sink renames each mail into place whole).
std::optional<std::string> wait_for_mail(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) {
      return file_bytes(path);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

class AccountMailEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    if (!mail_relay_available()) {
      GTEST_SKIP() << "python3-aiosmtpd is not installed";
    }
    start_server("account-mail", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" +
             registered_account_sql(std::string(kAliceHex), "alice", 1) +
             registered_account_sql("5A000000000000000000000000000022", "Boss", 3);
    });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();

    mails_ = scratch_ / "mails";
    std::filesystem::create_directories(mails_);
    std::filesystem::create_directories(scratch_ / "sink");
    relay_port_ = free_loopback_port();
    const std::filesystem::path sink =
        std::filesystem::path(KESTRUM_E2E_SOURCE_DIR) / "smtp_sink.py";
    relay_.emplace(
        kSystemPython,
        std::vector<std::string>{sink.string(), std::to_string(relay_port_), mails_.string()},
        scratch_ / "sink");
    ASSERT_TRUE(wait_for_err(*relay_, "smtp sink listening")) << relay_->err_so_far();
  }

  std::string admin(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return admin_call(admin_port_, method, path, "", body);
  }

  unsigned short admin_port_ = 0;
  unsigned short relay_port_ = 0;
  std::filesystem::path mails_;
  std::optional<ChildProcess> relay_;
};

// The temporary password of a reissue mail; empty without one.
std::string temporary_password(const std::string& mail) {
  return between(mail, "Temporary password: ", '\n');
}

TEST_F(AccountMailEndToEnd, AReissueMailedThroughTheRelayLogsTheUserInAndPassmailSendsAnother) {
  const std::string relay = R"({"host":"127.0.0.1","port":)" + std::to_string(relay_port_) +
                            R"(,"transportSecurity":"none","authMode":"none",)"
                            R"("senderAddress":"server@e2e.example"})";
  const std::string stored = admin("PUT", "/api/v1/admin/settings/smtp", relay);
  ASSERT_TRUE(stored.starts_with("HTTP/1.1 200 ")) << stored;
  const std::string tested = admin("POST", "/api/v1/admin/settings/smtp/test", relay);
  EXPECT_EQ(http_body(tested), R"({"result":"success"})") << tested;

  const std::string users = "/api/v1/admin/users/" + std::string(kAliceId);
  const std::string address =
      admin("PUT", users + "/recovery-email", R"({"address":"alice@e2e.example"})");
  EXPECT_EQ(http_body(address), R"({"address":"alice@e2e.example"})") << address;
  const std::string reissued = admin("POST", users + "/password-reissue");
  ASSERT_EQ(http_body(reissued), R"({"result":"issued"})") << reissued;

  const std::optional<std::string> first = wait_for_mail(mails_ / "mail-1.txt");
  ASSERT_TRUE(first.has_value()) << server_->err_so_far();
  EXPECT_TRUE(first->starts_with("To: alice@e2e.example\nSubject: Password reset notice\n"))
      << *first;
  const std::string temporary = temporary_password(*first);
  ASSERT_EQ(temporary.size(), 12U) << *first;

  // The mailed password logs alice in and becomes hers.
  Client alice(port_);
  EXPECT_EQ(login_answer(alice, "alice", temporary), 3);
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite", "SELECT COUNT(*) FROM password_reissue_pending"),
            "0");

  // An Admin mails her another from a channel.
  Client boss(port_);
  ASSERT_EQ(login_answer(boss, "Boss", "e2e-secret"), 3);
  boss.send(frame_bytes(400, "#desk"));
  (void)boss.drain();
  boss.send(frame_bytes(402, "#desk >admin passmail alice"));
  bool told = false;
  for (const Frame& frame : boss.drain()) {
    told = told || frame.payload.find("password reset mail sent to alice") != std::string::npos;
  }
  EXPECT_TRUE(told);
  const std::optional<std::string> second = wait_for_mail(mails_ / "mail-2.txt");
  ASSERT_TRUE(second.has_value()) << server_->err_so_far();
  EXPECT_TRUE(second->starts_with("To: alice@e2e.example\n")) << *second;
  EXPECT_NE(temporary_password(*second), temporary);
}

// What the reissue answers for an account it cannot mail, before and after the
// administration mends it: no address at all; an address no mail can go to (one a linked
// server sent, stored without this server's check), which counts as an unusable mail
// set-up; then a good address, which is mailed.
TEST_F(AccountMailEndToEnd, AReissueToAnAddressNoMailCanReachIsRefusedUntilAGoodOneIsSet) {
  const std::string relay = R"({"host":"127.0.0.1","port":)" + std::to_string(relay_port_) +
                            R"(,"transportSecurity":"none","authMode":"none",)"
                            R"("senderAddress":"server@e2e.example"})";
  ASSERT_TRUE(admin("PUT", "/api/v1/admin/settings/smtp", relay).starts_with("HTTP/1.1 200 "));
  const std::string users = "/api/v1/admin/users/" + std::string(kAliceId);
  const struct {
    std::string stored; // SQL run before the reissue
    std::string result;
  } cases[] = {
      {"", R"({"result":"no_address"})"},
      {"INSERT INTO account_recovery_emails (user_id, address, updated_at, updated_by) VALUES "
       "(X'" + std::string(kAliceHex) + "', 'alice at e2e', 0, 'server-link');",
       R"({"result":"smtp_unconfigured"})"},
  };
  for (const auto& c : cases) {
    if (!c.stored.empty()) {
      sqlite_exec(root_ / "main.sqlite", c.stored);
    }
    const std::string reissued = admin("POST", users + "/password-reissue");
    EXPECT_TRUE(reissued.starts_with("HTTP/1.1 409 ")) << reissued;
    EXPECT_EQ(http_body(reissued), c.result) << reissued;
  }
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite", "SELECT COUNT(*) FROM password_reissue_pending"), "0");

  ASSERT_EQ(http_body(admin("PUT", users + "/recovery-email", R"({"address":"alice@e2e.example"})")),
            R"({"address":"alice@e2e.example"})");
  EXPECT_EQ(http_body(admin("POST", users + "/password-reissue")), R"({"result":"issued"})");
  const std::optional<std::string> mail = wait_for_mail(mails_ / "mail-1.txt");
  ASSERT_TRUE(mail.has_value()) << server_->err_so_far();
  EXPECT_TRUE(mail->starts_with("To: alice@e2e.example\n")) << *mail;
}

} // namespace
} // namespace kestrum::e2e

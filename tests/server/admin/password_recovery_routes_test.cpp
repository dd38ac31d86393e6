// The recovery address and mailed reissue routes over a migrated main store: the
// address rules, the reissue's status per outcome, the two shared permits, the audit
// records, which never hold a password, and the address changes told to the
// registered-account queue.

#include "admin/password_recovery_routes.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/admin/account_change_queue.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/audit_lines.hpp"
#include "server/support/operation_log_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using testing::blob_literal;
using testing::test_id;

constexpr std::string_view kAliceId = "5a000000-0000-0000-0000-000000000001";

// Records the mails it is asked to send and answers `outcome`; with `hold`, waits for it.
class RecoveryRouteMailer final : public SmtpMailer {
public:
  MailOutcome test_connection(const SmtpTransportSettings&,
                              std::optional<std::string_view>) const override {
    return MailOutcome::Refused;
  }
  MailOutcome send_message(const SmtpTransportSettings&, std::optional<std::string_view>,
                           const MailMessage& message) const override {
    ++entered;
    if (hold) {
      hold->wait();
    }
    const std::lock_guard lock(guard);
    sent.push_back(message);
    return outcome;
  }

  MailOutcome outcome = MailOutcome::Delivered;
  std::optional<std::shared_future<void>> hold;
  mutable std::atomic<int> entered = 0;
  mutable std::mutex guard; // two reissues may send at once
  mutable std::vector<MailMessage> sent;
};

AdminRequest recovery_request(std::string method, std::string_view id, std::string_view leaf,
                              std::string body = "") {
  AdminRequest request;
  request.method = std::move(method);
  request.path = fmt::format("/api/v1/admin/users/{}/{}", id, leaf);
  if (!body.empty()) {
    request.headers.set("content-type", "application/json");
  }
  request.body = std::move(body);
  request.admin = AuthenticatedAdmin{std::string("admin-ann"), {}};
  return request;
}

// Starts two reissues, and while both talk to the relay, answers a third request.
asio::awaitable<void> three_recoveries(const AdminRouter* router, RecoveryRouteMailer* mailer,
                                       std::promise<void>* release,
                                       std::vector<std::optional<AdminResponse>>* answers) {
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < 2; ++i) {
    asio::co_spawn(executor, router->handle(recovery_request("POST", kAliceId, "password-reissue")),
                   [answers, i](std::exception_ptr, AdminResponse answer) {
                     (*answers)[i].emplace(std::move(answer));
                   });
  }
  while (mailer->entered < 2) {
    co_await testing::pause_for(std::chrono::milliseconds(2));
  }
  AdminRequest third = recovery_request("GET", kAliceId, "recovery-email");
  (*answers)[2].emplace(co_await router->handle(std::move(third)));
  release->set_value();
  while (!(*answers)[0] || !(*answers)[1]) {
    co_await testing::pause_for(std::chrono::milliseconds(2));
  }
}

class PasswordRecoveryRoutesTest : public ::testing::Test {
protected:
  PasswordRecoveryRoutesTest() { db_.add_account(1, "Alice"); }

  AdminResponse send(std::string method, std::string_view id, std::string_view leaf,
                     std::string body = "") {
    return testing::run_coro(io_, [&] {
      return router_.handle(recovery_request(std::move(method), id, leaf, std::move(body)));
    });
  }
  AdminResponse reissue() { return send("POST", kAliceId, "password-reissue"); }

  void configure_relay() {
    db_.exec("INSERT INTO smtp_settings (singleton, host, port, transport_security, auth_mode, "
             "username, password_ciphertext, sender_address) VALUES (1, 'mail.example.org', 25, "
             "'none', 'none', '', NULL, 'server@example.org')");
  }

  std::int64_t pending() {
    return query_int64(db_.connection(), "SELECT COUNT(*) FROM password_reissue_pending").value();
  }

  // "action outcome target" of each audit record since the last call.
  std::vector<std::string> audits() {
    return testing::audit_lines(log_, {"action", "outcome", "target"}, &logged_);
  }

  // The accounts named by the notices queued since the last call.
  std::vector<AccountId> notices() { return changes_.taken(AccountChangeKind::RecoveryAddress); }

  testing::AccountDatabase db_;
  testing::OperationLogFixture log_;
  asio::io_context io_;
  BlockingPool pool_{4};
  std::shared_ptr<RecoveryRouteMailer> mailer_ = std::make_shared<RecoveryRouteMailer>();
  testing::AccountChangeQueue changes_{io_.get_executor()};
  AdminRouter router_ = password_recovery_router(
      PasswordRecoveryState{{db_.database(), &pool_, log_.log}, mailer_,
                            [] { return ProtocolLanguage::English; }, changes_.sender()});
  std::string logged_;
};

TEST_F(PasswordRecoveryRoutesTest, AnAddressIsStoredTrimmedRefusedOrRemoved) {
  constexpr std::string_view kNobody = "5a000000-0000-0000-0000-000000000009";
  EXPECT_EQ(send("GET", kNobody, "recovery-email").body, R"({"address":null})");
  EXPECT_EQ(send("PUT", kNobody, "recovery-email", R"({"address":"a@example.org"})").body,
            R"({"error":"account_not_found"})");
  EXPECT_EQ(send("DELETE", kNobody, "recovery-email").body, R"({"address":null})");

  const AdminResponse stored =
      send("PUT", kAliceId, "recovery-email", R"({"address":"  alice@example.org  "})");
  EXPECT_EQ(stored.status, 200u);
  EXPECT_EQ(stored.body, R"({"address":"alice@example.org"})");
  EXPECT_EQ(send("GET", kAliceId, "recovery-email").body, R"({"address":"alice@example.org"})");
  EXPECT_EQ(audits(), (std::vector<std::string>{
                          fmt::format("admin.recovery_email.update rejected {}", kNobody),
                          fmt::format("admin.recovery_email.update success {}", kNobody),
                          "admin.recovery_email.update success Alice"}));
  // A stored or removed address is told, the refused PUT is not; DELETE does not look for
  // the account.
  const AccountId nobody = *parse_user_id(kNobody);
  EXPECT_EQ(notices(), (std::vector<AccountId>{nobody, testing::account(1)}));

  for (const std::string address :
       {"Alice <alice@example.org>", "alice@example.org\\r\\nBcc: x@example.org",
        "al\u00efce@example.org"}) {
    const AdminResponse refused =
        send("PUT", kAliceId, "recovery-email", R"({"address":")" + address + R"("})");
    EXPECT_EQ(refused.body, R"({"error":"invalid_recovery_email"})") << address;
    EXPECT_EQ(audits(), std::vector<std::string>{"admin.recovery_email.update rejected Alice"});
  }
  EXPECT_EQ(send("PUT", kAliceId, "recovery-email", R"({"address":"a@example.org","x":1})").status,
            422u);
  EXPECT_EQ(send("PUT", "not-a-uuid", "recovery-email", R"({"address":"a@example.org"})").body,
            R"({"error":"invalid_user_id"})");
  EXPECT_EQ(audits(), std::vector<std::string>{"admin.recovery_email.update rejected not-a-uuid"});
  EXPECT_EQ(send("GET", kAliceId, "recovery-email").body, R"({"address":"alice@example.org"})");
  EXPECT_TRUE(notices().empty());
}

TEST_F(PasswordRecoveryRoutesTest, EachReissueOutcomeHasItsStatusAndOnlyTheLastReissueCounts) {
  EXPECT_EQ(reissue().status, 409u); // no address
  ASSERT_EQ(send("PUT", kAliceId, "recovery-email", R"({"address":"alice@example.org"})").status,
            200u);
  const AdminResponse unconfigured = reissue();
  EXPECT_EQ(unconfigured.status, 409u);
  EXPECT_EQ(unconfigured.body, R"({"result":"smtp_unconfigured"})");

  configure_relay();
  mailer_->outcome = MailOutcome::Refused;
  EXPECT_EQ(reissue().body, R"({"result":"send_failed"})");
  EXPECT_EQ(pending(), 0);

  mailer_->outcome = MailOutcome::Delivered;
  EXPECT_EQ(reissue().body, R"({"result":"issued"})");
  EXPECT_EQ(reissue().status, 200u);
  EXPECT_EQ(pending(), 1);
  ASSERT_EQ(mailer_->sent.size(), 3u);
  EXPECT_EQ(mailer_->sent.back().recipient, "alice@example.org");
  EXPECT_EQ(mailer_->sent.back().subject, "Password reset notice"); // the language in force

  // A new address cancels the reissue mailed to the old one.
  ASSERT_EQ(send("PUT", kAliceId, "recovery-email", R"({"address":"new@example.org"})").status,
            200u);
  EXPECT_EQ(pending(), 0);

  db_.exec("UPDATE users SET level = 5");
  EXPECT_EQ(reissue().status, 403u);
  EXPECT_EQ(send("POST", "5a000000-0000-0000-0000-000000000009", "password-reissue").body,
            R"({"result":"unknown_target"})");
  EXPECT_EQ(audits(),
            (std::vector<std::string>{
                "admin.password.reissue.mailed rejected Alice",
                "admin.recovery_email.update success Alice",
                "admin.password.reissue.mailed rejected Alice",
                "admin.password.reissue.mailed failure Alice",
                "admin.password.reissue.mailed success Alice",
                "admin.password.reissue.mailed success Alice",
                "admin.recovery_email.update success Alice",
                "admin.password.reissue.mailed rejected Alice",
                "admin.password.reissue.mailed rejected 5a000000-0000-0000-0000-000000000009"}));
  // The temporary passwords went into the mails only.
  for (const MailMessage& mail : mailer_->sent) {
    const std::string marker = "Temporary password: ";
    const std::size_t at = mail.body.find(marker);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(logged_.find(mail.body.substr(at + marker.size(), 12)), std::string::npos);
  }
}

TEST_F(PasswordRecoveryRoutesTest, AThirdRequestWhileTwoRunIsRefusedAtOnce) {
  ASSERT_EQ(send("PUT", kAliceId, "recovery-email", R"({"address":"alice@example.org"})").status,
            200u);
  configure_relay();
  std::promise<void> release;
  mailer_->hold = release.get_future().share();
  std::vector<std::optional<AdminResponse>> answers(3);
  testing::run_until_done(io_, three_recoveries(&router_, mailer_.get(), &release, &answers));
  EXPECT_EQ(answers[2]->status, 503u);
  EXPECT_EQ(answers[2]->body, R"({"error":"password_recovery_unavailable"})");
  EXPECT_EQ(answers[0]->status, 200u);
  EXPECT_EQ(answers[1]->status, 200u);
  EXPECT_EQ(pending(), 1);
}

} // namespace
} // namespace kestrum

// The mail relay settings routes over a migrated main store: the documents, the
// refusals and their audit, the test's single permit, and the password kept out of
// every answer, log line, audit record and event.

#include "admin/settings/smtp_settings_routes.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/audit_lines.hpp"
#include "server/support/file_contents.hpp"
#include "server/support/operation_log_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

// Drives the mail relay routes for reading, saving and testing the settings, with a real store and
// operation log but a mailer that contacts nothing. The requests go through a router built from
// the fixture's database, pool, log and mailer; the tests then compare the answer, what the mailer
// was handed and the audit lines. One test holds the mailer in the middle of a call while a second
// request arrives, which works because the coroutine on io_ keeps running during the wait.
constexpr std::string_view kSmtp = "/api/v1/admin/settings/smtp";
constexpr std::string_view kSmtpTest = "/api/v1/admin/settings/smtp/test";

// Answers `outcome` and records the password it was handed; with `hold`, waits for it
// before answering.
class SmtpRouteMailer final : public SmtpMailer {
public:
  // The interface makes this method const, hence the mutable members. The password is copied into
  // a string, since the view may not outlive the call.
  MailOutcome test_connection(const SmtpTransportSettings& settings,
                              std::optional<std::string_view> password) const override {
    tested = settings;
    used_password = password ? std::optional<std::string>(*password) : std::nullopt;
    // Set after the two records above and before the wait. A poller on another thread that sees
    // true can therefore read them, and knows the test is under way.
    entered = true;
    if (hold) {
      hold->wait();
    }
    return outcome;
  }
  MailOutcome send_message(const SmtpTransportSettings&, std::optional<std::string_view>,
                           const MailMessage&) const override {
    return MailOutcome::Refused;
  }

  MailOutcome outcome = MailOutcome::Delivered;
  // Empty means the mailer answers at once.
  std::optional<std::shared_future<void>> hold;
  mutable std::atomic<bool> entered = false;
  mutable std::optional<SmtpTransportSettings> tested;
  mutable std::optional<std::string> used_password;
};

// Acts as the administrator "root" unless the caller clears the field, as the 401 check does.
AdminRequest smtp_request(std::string method, std::string_view path, std::string body) {
  AdminRequest request;
  request.method = std::move(method);
  request.path = std::string(path);
  request.headers.set("content-type", "application/json");
  request.body = std::move(body);
  request.admin = AuthenticatedAdmin{std::string("root"), {}};
  return request;
}

// The doubled braces are fmt's way to write a plain brace. The values go in without JSON escaping,
// so they must hold no quotes or backslashes. An empty password is still sent as a field and
// counts as none given.
std::string relay_body(std::string_view host, std::string_view password,
                       std::string_view security = "STARTTLS",
                       std::string_view mode = "username/password") {
  return fmt::format(
      R"({{"host":"{}","port":587,"transportSecurity":"{}","authMode":"{}",)"
      R"("username":"relay-user","password":"{}","senderAddress":"server@example.org"}})",
      host, security, mode, password);
}

// Starts `first`, waits until its test talks to the mailer, answers `second` meanwhile,
// then lets the first one finish.
asio::awaitable<void> overlapping_tests(const AdminRouter* router, SmtpRouteMailer* mailer,
                                        std::promise<void>* release, AdminRequest first,
                                        AdminRequest second,
                                        std::optional<AdminResponse>* first_answer,
                                        std::optional<AdminResponse>* second_answer) {
  // Runs the first request beside this coroutine, on the same executor. Awaiting it here would
  // never reach the release below.
  asio::co_spawn(co_await asio::this_coro::executor, router->handle(std::move(first)),
                 [first_answer](std::exception_ptr, AdminResponse answer) {
                   first_answer->emplace(std::move(answer));
                 });
  while (!mailer->entered) {
    // Waits on a timer instead of spinning, so the executor can go on with the first request.
    co_await testing::pause_for(std::chrono::milliseconds(2));
  }
  // Answered in full before the release, so the first test is sure to be still running.
  second_answer->emplace(co_await router->handle(std::move(second)));
  release->set_value();
  // Stays until the first answer is in. Its handler writes through a pointer to the caller's
  // variable, which must still exist then.
  while (!*first_answer) {
    co_await testing::pause_for(std::chrono::milliseconds(2));
  }
}

class SmtpSettingsRoutesTest : public ::testing::Test {
protected:
  AdminResponse send(std::string method, std::string_view path, std::string body = "") {
    return testing::run_coro(io_, [&] {
      return router_.handle(smtp_request(std::move(method), path, std::move(body)));
    });
  }

  // The outcome of each audit record since the last call, with its action.
  std::vector<std::string> audits() {
    // Also gathers the published events in events_text_, which the search for passwords reads.
    return testing::audit_lines(log_, {"action", "outcome"}, &events_text_);
  }

  // Every published event and every file the operation log wrote.
  std::string everything_logged() {
    (void)audits();
    // The call above has fetched the events still waiting, so the text is complete up to here.
    std::string all = events_text_;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(log_.dir.file("logs"))) {
      if (entry.is_regular_file()) {
        all += testing::read_file(entry.path());
      }
    }
    return all;
  }

  testing::AccountDatabase db_;
  testing::OperationLogFixture log_;
  asio::io_context io_;
  BlockingPool pool_{2};
  std::shared_ptr<SmtpRouteMailer> mailer_ = std::make_shared<SmtpRouteMailer>();
  // Built from the members above it, so it has to be declared after them; it is also destroyed
  // before them.
  AdminRouter router_ =
      smtp_settings_router(SmtpSettingsRouteState{{db_.database(), &pool_, log_.log}, mailer_});
  std::string events_text_;
};

TEST_F(SmtpSettingsRoutesTest, StoreReadBackAndTestWithoutEverShowingThePassword) {
  // With nothing stored the route answers defaults, not an error.
  EXPECT_EQ(
      send("GET", kSmtp).body,
      R"({"host":"","port":587,"transportSecurity":"STARTTLS","authMode":"username/password",)"
      R"("username":"","passwordConfigured":false,"senderAddress":""})");
  const AdminResponse stored = send("PUT", kSmtp, relay_body(" mail.example.org ", "relay-secret"));
  EXPECT_EQ(stored.status, 200u);
  const std::string document =
      R"({"host":"mail.example.org","port":587,"transportSecurity":"STARTTLS",)"
      R"("authMode":"username/password","username":"relay-user","passwordConfigured":true,)"
      R"("senderAddress":"server@example.org"})";
  EXPECT_EQ(stored.body, document);
  EXPECT_EQ(send("GET", kSmtp).body, document);
  // The spaces around the host were removed, and the two reads left no audit record: the save is
  // the single entry.
  EXPECT_EQ(audits(), std::vector<std::string>{"admin.smtp.update success"});

  // The stored password goes to the stored host only.
  const AdminResponse tested = send("POST", kSmtpTest, relay_body("mail.example.org", ""));
  EXPECT_EQ(tested.body, R"({"result":"success"})");
  EXPECT_EQ(mailer_->used_password, "relay-secret");
  EXPECT_EQ(mailer_->tested->username, "relay-user");
  // Cleared so that a later value would prove another call to the mailer.
  mailer_->tested.reset();
  // A new host with no password of its own gets "incomplete"; the stored password is not used for
  // it.
  EXPECT_EQ(send("POST", kSmtpTest, relay_body("other.example.org", "")).body,
            R"({"result":"incomplete"})");
  EXPECT_FALSE(mailer_->tested.has_value()); // the relay was not contacted
  EXPECT_EQ(send("POST", kSmtpTest, relay_body("other.example.org", "other-secret")).body,
            R"({"result":"success"})");
  EXPECT_EQ(mailer_->used_password, "other-secret");
  // An incomplete test is audited as a failure although no relay was contacted.
  EXPECT_EQ(audits(),
            (std::vector<std::string>{"admin.smtp.test success", "admin.smtp.test failure",
                                      "admin.smtp.test success"}));
  // Collected after all the requests, so it covers both passwords and the files on disk.
  const std::string logged = everything_logged();
  for (const std::string_view password : {"relay-secret", "other-secret"}) {
    EXPECT_EQ(logged.find(password), std::string::npos) << password;
    EXPECT_EQ(tested.body.find(password), std::string::npos);
  }
}

TEST_F(SmtpSettingsRoutesTest, RefusalsAnswerTheirCodeAndLeaveTheRowAlone) {
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // The words must match exactly: "starttls" and "None" are refused where "STARTTLS" and "none"
  // are accepted. A host of 256 bytes gets the same detail text as one with a bad character.
  const std::vector<Case> cases{
      {"a stored word, not an API word", relay_body("mail.example.org", "pw", "starttls"), 400,
       R"({"error":"unsupported_smtp_method"})"},
      {"implicit TLS in stored form", relay_body("mail.example.org", "pw", "implicit-tls"), 400,
       R"({"error":"unsupported_smtp_method"})"},
      {"a mode in another case", relay_body("mail.example.org", "pw", "STARTTLS", "None"), 400,
       R"({"error":"unsupported_smtp_method"})"},
      {"no password stored", relay_body("mail.example.org", ""), 400,
       R"({"detail":"SMTP password is required for username/password authentication","error":"invalid_smtp_settings"})"},
      {"a host of 256 bytes", relay_body(std::string(256, 'h'), "pw"), 400,
       R"({"detail":"SMTP host contains an invalid character","error":"invalid_smtp_settings"})"},
  };
  for (const Case& c : cases) {
    const AdminResponse answer = send("PUT", kSmtp, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.answer) << c.name;
    // Fetching the records for each case also empties the list, so the next case sees just its
    // own.
    EXPECT_EQ(audits(), std::vector<std::string>{"admin.smtp.update rejected"}) << c.name;
  }
  // A test with an unknown word is refused before it runs; one with no host is incomplete.
  EXPECT_EQ(send("POST", kSmtpTest, relay_body("mail.example.org", "pw", "ssl")).status, 400u);
  // The host is one space, which counts as empty once trimmed.
  EXPECT_EQ(send("POST", kSmtpTest, relay_body(" ", "pw")).body, R"({"result":"incomplete"})");
  EXPECT_EQ(audits(),
            (std::vector<std::string>{"admin.smtp.test rejected", "admin.smtp.test failure"}));

  // An open relay: no username needed, a submitted password is not kept.
  const AdminResponse open = send(
      "PUT", kSmtp,
      R"({"host":"mail.example.org","port":25,"transportSecurity":"none","authMode":"none","password":"dropped","senderAddress":"s@example.org"})");
  EXPECT_EQ(open.status, 200u);
  EXPECT_NE(open.body.find(R"("passwordConfigured":false)"), std::string::npos) << open.body;

  AdminRequest anonymous = smtp_request("GET", kSmtp, "");
  anonymous.admin.reset();
  EXPECT_EQ(testing::run_coro(io_, [&] { return router_.handle(std::move(anonymous)); }).status,
            401u);
}

TEST_F(SmtpSettingsRoutesTest, ASecondTestWhileOneRunsIsBusyAndTheFirstStillAnswers) {
  std::promise<void> release;
  mailer_->hold = release.get_future().share();
  // An outcome other than the default, so the first answer is seen to come from the held call.
  mailer_->outcome = MailOutcome::AuthenticationRejected;
  std::optional<AdminResponse> first;
  std::optional<AdminResponse> second;
  testing::run_until_done(
      io_, overlapping_tests(&router_, mailer_.get(), &release,
                             smtp_request("POST", kSmtpTest, relay_body("a.example.org", "pw")),
                             smtp_request("POST", kSmtpTest, relay_body("b.example.org", "pw")),
                             &first, &second));
  EXPECT_EQ(second->status, 429u);
  EXPECT_EQ(second->body, R"({"error":"smtp_test_busy"})");
  EXPECT_EQ(first->body, R"({"result":"authentication_rejected"})");
  // The mailer still has the first host: the busy request never reached it, and the audit check
  // below finds no record for it.
  EXPECT_EQ(mailer_->tested->host, "a.example.org");
  EXPECT_EQ(audits(), std::vector<std::string>{"admin.smtp.test failure"});
  // The permit came back with the first test.
  mailer_->hold.reset();
  mailer_->outcome = MailOutcome::Delivered;
  EXPECT_EQ(send("POST", kSmtpTest, relay_body("b.example.org", "pw")).body,
            R"({"result":"success"})");
}

TEST_F(SmtpSettingsRoutesTest, AStoreThatCannotBeOpenedIsUnavailable) {
  // Replaces the fixture's router with one whose database path lies in a directory named "missing"
  // and is not migrated.
  router_ = smtp_settings_router(
      SmtpSettingsRouteState{{Database::without_migration(log_.dir.file("missing") / "main.sqlite"),
                              &pool_, log_.log},
                             mailer_});
  EXPECT_EQ(send("GET", kSmtp).status, 503u);
  EXPECT_EQ(send("PUT", kSmtp, relay_body("mail.example.org", "pw")).body,
            R"({"error":"smtp_settings_unavailable"})");
  // Without a password the test reads the store.
  EXPECT_EQ(send("POST", kSmtpTest, relay_body("mail.example.org", "")).status, 503u);
  // The failed save left no audit record; the test is the one entry.
  EXPECT_EQ(audits(), std::vector<std::string>{"admin.smtp.test failure"});
}

} // namespace
} // namespace kestrum

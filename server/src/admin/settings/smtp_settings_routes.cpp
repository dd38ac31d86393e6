/*
 * Serves the administrator's reading, storing and testing of the mail relay settings. PUT and the
 * test share one front step that yields the administrator, the document and the typed relay, while
 * GET checks only the administrator. Database work and the talk with the relay run on the pool
 * through run_blocking_step, and the coroutine resumes with the result to audit and answer. The
 * handlers share one SmtpRoutes, whose flag admits a single test at a time; it must be taken
 * before the test is queued and is given back by TestPermit.
 */
#include "admin/settings/smtp_settings_routes.hpp"

#include <atomic>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "async/blocking_step.hpp"
#include "core/enum_words.hpp"
#include "core/text_trim.hpp"
#include "documents/admin_api/account_documents.hpp"
#include "json/json_codec.hpp"
#include "mail/smtp_settings_update.hpp"
#include "persistence/activity/audit_events.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSmtpPath = "/api/v1/admin/settings/smtp";
constexpr std::string_view kSmtpUnavailable = "smtp_settings_unavailable";

// Handlers see this object as const, yet the flag can still change because it sits behind a
// pointer. That pointer also lets a running test hold the flag on its own.
struct SmtpRoutes {
  SmtpSettingsRouteState state;
  // The one test permit: a second test while one talks to a relay is refused, not queued.
  std::shared_ptr<std::atomic<bool>> testing = std::make_shared<std::atomic<bool>>(false);
};
using SharedRoutes = std::shared_ptr<const SmtpRoutes>;

void smtp_audit(const SmtpRoutes& routes, const AuthenticatedAdmin& admin, AuditAction action,
                AuditOutcome outcome) {
  // Without an operation log nothing is recorded, and the result of recording is dropped, so
  // auditing never alters the answer.
  if (routes.state.operation_log) {
    (void)routes.state.operation_log->record_audit(admin.actor(), action, "", outcome,
                                                   std::nullopt);
  }
}

// The relay the document names; none when a word is unknown.
std::optional<SmtpRelay> relay_of(const admin_api::SmtpSettingsDocument& document) {
  const auto security =
      enum_of_word<SmtpSecurity>(JsonWords<SmtpSecurity>::words, document.transport_security);
  const auto mode = enum_of_word<SmtpAuthMode>(JsonWords<SmtpAuthMode>::words, document.auth_mode);
  if (!security || !mode) {
    return std::nullopt;
  }
  return SmtpRelay{document.host, document.port, *security, *mode, document.username};
}

AdminResponse smtp_settings_answer(const SmtpSettingsView& view) {
  // The answer tells whether a password is stored, through password_available, and does not carry
  // the password.
  const admin_api::SmtpSettingsView document{view.relay, view.relay.password_available,
                                             view.sender_address};
  return AdminResponse::json(200, json_to_text(document));
}

AdminResponse invalid_settings_answer(SmtpValidationIssue issue) {
  std::string body = R"({"detail":)";
  // The detail goes through the JSON string writer, while the fixed parts around it are already
  // valid JSON.
  append_json_string(body, smtp_validation_text(issue));
  body += R"(,"error":"invalid_smtp_settings"})";
  return AdminResponse::json(400, std::move(body));
}

admin_api::SmtpTestResult smtp_test_result(MailOutcome outcome) {
  // There is no default label, so a compiler can warn when an outcome is added. The two address
  // outcomes share Incomplete with a conversation that could not be started.
  switch (outcome) {
  case MailOutcome::Delivered:
    return admin_api::SmtpTestResult::Success;
  case MailOutcome::Unreachable:
    return admin_api::SmtpTestResult::Unreachable;
  case MailOutcome::AuthenticationRejected:
    return admin_api::SmtpTestResult::AuthenticationRejected;
  case MailOutcome::Refused:
    return admin_api::SmtpTestResult::Refused;
  case MailOutcome::InvalidSender:
  case MailOutcome::InvalidRecipient:
    break;
  }
  return admin_api::SmtpTestResult::Incomplete;
}

// Releases the test permit when the test's blocking work ends, however it ends.
struct TestPermit {
  // Moving the permit empties this pointer in the source, so only the last holder clears the flag.
  std::shared_ptr<std::atomic<bool>> held;
  TestPermit(std::shared_ptr<std::atomic<bool>> permit) : held(std::move(permit)) {}
  TestPermit(TestPermit&&) noexcept = default;
  // Assigning over a permit would drop the one it holds without clearing its flag, so assignment
  // is ruled out.
  TestPermit& operator=(TestPermit&&) = delete;
  ~TestPermit() {
    if (held) {
      held->store(false);
    }
  }
};

// The test on the pool: the password at hand, the connection parameters, the
// conversation. None when the store failed.
std::optional<admin_api::SmtpTestResult>
run_smtp_test(const Database& db, const SmtpMailer& mailer,
              const admin_api::SmtpSettingsDocument& document, const SmtpRelay& relay) {
  // Declared at this level because the view taken from it below must stay valid until the test has
  // finished.
  std::optional<SecretBytes> stored_password;
  const bool given = !document.password.empty();
  // A password in the document wins, and the store is then not read at all.
  if (!given) {
    auto stored = load_smtp_settings(db);
    if (!stored) {
      return std::nullopt;
    }
    // The stored password belongs to the stored relay; another host never receives it.
    if (stored->relay.password_available && stored->relay.host == trim_white_space(document.host)) {
      auto password = load_smtp_password(db);
      if (!password) {
        return std::nullopt;
      }
      stored_password = std::move(*password);
    }
  }
  // The second field states whether a password is at hand, from either source. If the relay's
  // settings cannot be completed with that, the test ends as Incomplete and no connection is
  // tried.
  const SmtpSettingsFields fields{relay, given || stored_password.has_value()};
  const auto settings = smtp_transport_settings(fields);
  if (!settings) {
    return admin_api::SmtpTestResult::Incomplete;
  }
  std::optional<std::string_view> password;
  if (given) {
    password = document.password.reveal();
  } else if (stored_password) {
    password = stored_password->view();
  }
  return smtp_test_result(mailer.test_connection(*settings, password));
}

asio::awaitable<AdminResponse> get_smtp_settings(SharedRoutes routes, AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  // The database handle is copied into the step, so the work on the pool does not reach back into
  // the request.
  auto load = [db = routes->state.db] { return load_smtp_settings(db); };
  const auto view = co_await run_blocking_step(*routes->state.pool, std::move(load));
  // The outer value is missing when the step gave no result, the inner one when the load failed;
  // both are answered 503.
  if (!view || !*view) {
    co_return AdminResponse::error(503, kSmtpUnavailable);
  }
  co_return smtp_settings_answer(**view);
}

// What PUT and the test read first: the administrator, the document and its two words;
// an unknown word is audited under `action` as rejected.
struct RelayRequest {
  AuthenticatedAdmin admin;
  admin_api::SmtpSettingsDocument document;
  SmtpRelay relay;
};

std::expected<RelayRequest, AdminResponse>
read_relay_request(const SmtpRoutes& routes, const AdminRequest& request, AuditAction action) {
  // A failure here is returned without an audit entry, since no administrator has been obtained to
  // record it under.
  auto front = admin_document<admin_api::SmtpSettingsDocument>(request);
  if (!front) {
    return std::unexpected(std::move(front.error()));
  }
  std::optional<SmtpRelay> relay = relay_of(front->document);
  if (!relay) {
    smtp_audit(routes, front->admin, action, AuditOutcome::Rejected);
    return std::unexpected(AdminResponse::error(400, "unsupported_smtp_method"));
  }
  return RelayRequest{std::move(front->admin), std::move(front->document), std::move(*relay)};
}

asio::awaitable<AdminResponse> put_smtp_settings(SharedRoutes routes, AdminRequest request) {
  auto read = read_relay_request(*routes, request, AuditAction::AdminSmtpUpdate);
  if (!read) {
    co_return std::move(read.error());
  }
  // Copied out because the audit entries are written after the await, by which time the document
  // and relay have been moved into the step.
  const AuthenticatedAdmin admin = read->admin;
  auto store = [db = routes->state.db, document = std::move(read->document),
                relay = std::move(read->relay)] {
    // The captured document is const inside this lambda, so the password is copied into a local
    // string that take can be given.
    std::string password = document.password.reveal();
    const SmtpSettingsUpdate update{relay, SecretBytes::take(password), document.sender_address};
    return update_smtp_settings(db, update);
  };
  const auto stored = co_await run_blocking_step(*routes->state.pool, std::move(store));
  if (!stored) {
    co_return AdminResponse::error(503, kSmtpUnavailable);
  }
  if (!*stored) {
    // A validation issue is the sender's to correct: it is audited as rejected and answered 400
    // with its text. Any other error is answered 503 without an audit entry.
    const auto* issue = std::get_if<SmtpValidationIssue>(&stored->error());
    if (issue == nullptr) {
      co_return AdminResponse::error(503, kSmtpUnavailable);
    }
    smtp_audit(*routes, admin, AuditAction::AdminSmtpUpdate, AuditOutcome::Rejected);
    co_return invalid_settings_answer(*issue);
  }
  smtp_audit(*routes, admin, AuditAction::AdminSmtpUpdate, AuditOutcome::Success);
  co_return smtp_settings_answer(**stored);
}

asio::awaitable<AdminResponse> test_smtp_settings(SharedRoutes routes, AdminRequest request) {
  auto read = read_relay_request(*routes, request, AuditAction::AdminSmtpTest);
  if (!read) {
    co_return std::move(read.error());
  }
  const AuthenticatedAdmin admin = read->admin;
  // exchange sets the flag and returns its old value in one atomic step. Of two simultaneous
  // requests one sees false and goes on, the other sees true and gets 429.
  if (routes->testing->exchange(true)) {
    co_return AdminResponse::error(429, "smtp_test_busy");
  }
  // The permit is the first capture, so it is released even if making a later one throws. It
  // belongs to the work on the pool, so the flag stays set for as long as that work exists.
  auto test = [permit = TestPermit(routes->testing), db = routes->state.db,
               mailer = routes->state.mailer, document = std::move(read->document),
               relay = std::move(read->relay)] {
    return run_smtp_test(db, *mailer, document, relay);
  };
  const auto result = co_await run_blocking_step(*routes->state.pool, std::move(test));
  if (!result || !*result) {
    smtp_audit(*routes, admin, AuditAction::AdminSmtpTest, AuditOutcome::Failure);
    co_return AdminResponse::error(503, kSmtpUnavailable);
  }
  const admin_api::SmtpTestResult outcome = **result;
  // A relay that refuses or cannot be reached is still a completed test: the answer is 200 with
  // the result word, and only the audit entry counts it as a failure.
  smtp_audit(*routes, admin, AuditAction::AdminSmtpTest,
             outcome == admin_api::SmtpTestResult::Success ? AuditOutcome::Success
                                                           : AuditOutcome::Failure);
  co_return AdminResponse::json(200, json_to_text(admin_api::SmtpTestResultDocument{outcome}));
}

} // namespace

AdminRouter smtp_settings_router(SmtpSettingsRouteState state) {
  // Filled in before the state is moved into the routes, because the test handler dereferences the
  // mailer without a check. A mailer supplied by the caller is kept.
  if (!state.mailer) {
    state.mailer = std::make_shared<const CurlSmtpMailer>();
  }
  // Each call makes its own SmtpRoutes, so the limit of one test holds per router.
  return admin_routes_over(SmtpRoutes{std::move(state)},
                           {
                               {"GET", std::string(kSmtpPath), get_smtp_settings},
                               {"PUT", std::string(kSmtpPath), put_smtp_settings},
                               {"POST", std::string(kSmtpPath) + "/test", test_smtp_settings},
                           });
}

} // namespace kestrum

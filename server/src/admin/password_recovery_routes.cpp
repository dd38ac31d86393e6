#include "admin/password_recovery_routes.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "accounts/login_auth.hpp"
#include "async/blocking_step.hpp"
#include "core/email_address.hpp"
#include "documents/admin_api/account_documents.hpp"
#include "json/json_codec.hpp"
#include "mail/password_reissue_mail.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "persistence/activity/audit_events.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using RecoveryStoreKind = AccountStoreError::Kind;

constexpr std::string_view kRecoveryUnavailable = "password_recovery_unavailable";
constexpr int kRecoveryPermits = 2;

struct RecoveryRoutes {
  PasswordRecoveryState state;
  // The permits in use, shared by the four routes.
  std::shared_ptr<std::atomic<int>> busy = std::make_shared<std::atomic<int>>(0);
};
using SharedRecovery = std::shared_ptr<const RecoveryRoutes>;

// One of the two permits, handed back when the blocking work that holds it ends.
class RecoveryPermit {
public:
  [[nodiscard]] static std::optional<RecoveryPermit> take(std::shared_ptr<std::atomic<int>> busy) {
    int now = busy->load();
    do {
      if (now >= kRecoveryPermits) {
        return std::nullopt;
      }
    } while (!busy->compare_exchange_weak(now, now + 1));
    return RecoveryPermit(std::move(busy));
  }
  RecoveryPermit(RecoveryPermit&&) noexcept = default;
  RecoveryPermit& operator=(RecoveryPermit&&) = delete;
  ~RecoveryPermit() {
    if (busy_) {
      busy_->fetch_sub(1);
    }
  }

private:
  explicit RecoveryPermit(std::shared_ptr<std::atomic<int>> busy) : busy_(std::move(busy)) {}
  std::shared_ptr<std::atomic<int>> busy_;
};

// The {id} text of the path.
std::string recovery_id_text(const AdminRequest& request) {
  const auto found = request.captures.find("id");
  return found == request.captures.end() ? std::string() : found->second;
}

// The account's name for the audit, or the text as given.
std::string recovery_audit_target(const Database& db, const AccountId& id,
                                  const std::string& text) {
  const auto name = load_registered_username(db, id);
  return name && *name ? **name : text;
}

void recovery_audit(const RecoveryRoutes& routes, const AuthenticatedAdmin& admin,
                    AuditAction action, std::string_view target, AuditOutcome outcome) {
  if (routes.state.operation_log) {
    (void)routes.state.operation_log->record_audit(admin.actor(), action, target, outcome,
                                                   std::nullopt);
  }
}

AdminResponse recovery_address_answer(std::optional<std::string> address) {
  return AdminResponse::json(
      200, json_to_text(admin_api::RecoveryEmailStatusDocument{std::move(address)}));
}

// The status and audit outcome of a reissue's outcome.
struct ReissueAnswer {
  unsigned status = 502;
  AuditOutcome outcome = AuditOutcome::Failure;
};

ReissueAnswer reissue_answer(MailReissueOutcome outcome) {
  switch (outcome) {
  case MailReissueOutcome::Issued:
    return {200, AuditOutcome::Success};
  case MailReissueOutcome::UnknownTarget:
    return {404, AuditOutcome::Rejected};
  case MailReissueOutcome::NotPermitted:
    return {403, AuditOutcome::Rejected};
  case MailReissueOutcome::NoAddress:
  case MailReissueOutcome::SmtpUnconfigured:
    return {409, AuditOutcome::Rejected};
  case MailReissueOutcome::NotCommitted:
  case MailReissueOutcome::SendFailed:
    break;
  }
  return {};
}

// What a write job hands back: whether it was stored (none: the store failed), and the
// audit target.
struct RecoveryWrite {
  std::optional<bool> stored; // false: no present registered account
  std::string target;
};

asio::awaitable<AdminResponse> get_recovery_email(SharedRecovery routes, AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  const auto id = parse_user_id(recovery_id_text(request));
  if (!id) {
    co_return id.error();
  }
  auto permit = RecoveryPermit::take(routes->busy);
  if (!permit) {
    co_return AdminResponse::error(503, kRecoveryUnavailable);
  }
  auto load = [permit = std::move(*permit), db = routes->state.db, id = *id] {
    return load_recovery_address(db, id);
  };
  const auto address = co_await run_blocking_step(*routes->state.pool, std::move(load));
  if (!address || !*address) {
    co_return AdminResponse::error(503, kRecoveryUnavailable);
  }
  co_return recovery_address_answer(std::move(**address));
}

// PUT (an address) and DELETE (none).
asio::awaitable<AdminResponse> write_recovery_email(SharedRecovery routes, AdminRequest request,
                                                    bool clear) {
  const std::optional<AuthenticatedAdmin> admin = authenticated_admin_from_request(request);
  if (!admin) {
    co_return admin_missing_administrator();
  }
  std::string address;
  if (!clear) {
    auto body = request_document<admin_api::RecoveryEmailDocument>(request);
    if (!body) {
      co_return std::move(body.error());
    }
    address = std::move(body->address);
  }
  const std::string text = recovery_id_text(request);
  const auto id = parse_user_id(text);
  if (!id) {
    recovery_audit(*routes, *admin, AuditAction::AdminRecoveryEmailUpdate, text,
                   AuditOutcome::Rejected);
    co_return id.error();
  }
  std::optional<std::string> accepted;
  if (!clear) {
    auto parsed = parse_email_address(address);
    if (!parsed) {
      auto resolve = [db = routes->state.db, id = *id, text] {
        return recovery_audit_target(db, id, text);
      };
      const auto target = co_await run_blocking_step(*routes->state.pool, std::move(resolve));
      recovery_audit(*routes, *admin, AuditAction::AdminRecoveryEmailUpdate,
                     target ? *target : text, AuditOutcome::Rejected);
      co_return AdminResponse::error(400, "invalid_recovery_email");
    }
    accepted = std::move(*parsed);
  }
  auto permit = RecoveryPermit::take(routes->busy);
  if (!permit) {
    recovery_audit(*routes, *admin, AuditAction::AdminRecoveryEmailUpdate, text,
                   AuditOutcome::Failure);
    co_return AdminResponse::error(503, kRecoveryUnavailable);
  }
  auto write = [permit = std::move(*permit), db = routes->state.db, id = *id, text, accepted,
                actor = std::string(admin->actor())] {
    RecoveryWrite result{std::nullopt, recovery_audit_target(db, id, text)};
    const auto written =
        accepted ? set_recovery_address(db, id, *accepted, actor) : clear_recovery_address(db, id);
    if (written) {
      result.stored = true;
    } else if (written.error().kind == RecoveryStoreKind::AccountNotFound) {
      result.stored = false;
    }
    return result;
  };
  const auto done = co_await run_blocking_step(*routes->state.pool, std::move(write));
  const std::string_view target = done ? std::string_view(done->target) : std::string_view(text);
  if (!done || !done->stored) {
    recovery_audit(*routes, *admin, AuditAction::AdminRecoveryEmailUpdate, target,
                   AuditOutcome::Failure);
    co_return AdminResponse::error(503, kRecoveryUnavailable);
  }
  if (!*done->stored) {
    recovery_audit(*routes, *admin, AuditAction::AdminRecoveryEmailUpdate, target,
                   AuditOutcome::Rejected);
    co_return AdminResponse::error(404, "account_not_found");
  }
  recovery_audit(*routes, *admin, AuditAction::AdminRecoveryEmailUpdate, target,
                 AuditOutcome::Success);
  post_account_change(routes->state.account_changes, AccountChangeKind::RecoveryAddress, *id);
  co_return recovery_address_answer(std::move(accepted));
}

std::uint64_t reissue_time_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// What the reissue job hands back.
struct ReissueRun {
  MailReissueOutcome outcome = MailReissueOutcome::UnknownTarget;
  std::string target;
};

asio::awaitable<AdminResponse> reissue_password(SharedRecovery routes, AdminRequest request) {
  const std::optional<AuthenticatedAdmin> admin = authenticated_admin_from_request(request);
  if (!admin) {
    co_return admin_missing_administrator();
  }
  const std::string text = recovery_id_text(request);
  const auto id = parse_user_id(text);
  if (!id) {
    recovery_audit(*routes, *admin, AuditAction::AdminPasswordReissueMailed, text,
                   AuditOutcome::Rejected);
    co_return id.error();
  }
  const std::uint64_t issued_at = reissue_time_now();
  auto permit = RecoveryPermit::take(routes->busy);
  if (!permit) {
    recovery_audit(*routes, *admin, AuditAction::AdminPasswordReissueMailed, text,
                   AuditOutcome::Failure);
    co_return AdminResponse::error(503, kRecoveryUnavailable);
  }
  const ProtocolLanguage language =
      routes->state.language ? routes->state.language() : ProtocolLanguage::Japanese;
  auto job = [permit = std::move(*permit), db = routes->state.db, mailer = routes->state.mailer,
              id = *id, text, language, issued_at,
              actor = std::string(admin->actor())]() -> std::optional<ReissueRun> {
    const auto name = load_registered_username(db, id);
    if (!name) {
      return std::nullopt;
    }
    if (!*name) {
      return ReissueRun{MailReissueOutcome::UnknownTarget, text};
    }
    const PasswordReissueRequest reissue{UserLevel::Elite, login_nick_key(**name), language,
                                         issued_at, actor};
    return ReissueRun{reissue_password_by_mail(db, mailer.get(), reissue), **name};
  };
  const auto done = co_await run_blocking_step(*routes->state.pool, std::move(job));
  if (!done || !*done) {
    recovery_audit(*routes, *admin, AuditAction::AdminPasswordReissueMailed, text,
                   AuditOutcome::Failure);
    co_return AdminResponse::error(503, kRecoveryUnavailable);
  }
  const ReissueAnswer answer = reissue_answer((*done)->outcome);
  recovery_audit(*routes, *admin, AuditAction::AdminPasswordReissueMailed, (*done)->target,
                 answer.outcome);
  co_return AdminResponse::json(answer.status,
                                json_to_text(admin_api::ReissueResultBody{(*done)->outcome}));
}

} // namespace

AdminRouter password_recovery_router(PasswordRecoveryState state) {
  if (!state.mailer) {
    state.mailer = std::make_shared<const CurlSmtpMailer>();
  }
  auto routes = std::make_shared<const RecoveryRoutes>(RecoveryRoutes{std::move(state)});
  constexpr std::string_view kAddress = "/api/v1/admin/users/{id}/recovery-email";
  AdminRouter router = admin_routes_over(
      routes, {
                  {"GET", kAddress, get_recovery_email},
                  {"POST", "/api/v1/admin/users/{id}/password-reissue", reissue_password},
              });
  router.route("PUT", kAddress, [routes](AdminRequest request) {
    return write_recovery_email(routes, std::move(request), false);
  });
  router.route("DELETE", kAddress, [routes](AdminRequest request) {
    return write_recovery_email(routes, std::move(request), true);
  });
  return router;
}

} // namespace kestrum

#include "admin/user_password.hpp"

#include <memory>
#include <string>
#include <utility>

#include "async/blocking_step.hpp"
#include "core/uuid.hpp"
#include "documents/admin_api/account_documents.hpp"
#include "json/json_codec.hpp"
#include "persistence/accounts/account_mutations.hpp"
#include "persistence/accounts/password_reissue.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "persistence/activity/audit_events.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using PasswordStoreKind = AccountStoreError::Kind;

AdminResponse password_result(unsigned status, admin_api::ResultWord word) {
  return AdminResponse::json(status, json_to_text(admin_api::ResultBody{word}));
}

// What the job hands back: its outcome and the audit target it resolved.
struct PasswordJobResult {
  UserPasswordOutcome outcome = UserPasswordOutcome::Unavailable;
  std::string target;
};

asio::awaitable<AdminResponse> put_user_password(std::shared_ptr<const UserPasswordState> state,
                                                 AdminRequest request) {
  auto front = admin_document<admin_api::PasswordDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  const AuthenticatedAdmin& admin = front->admin;
  admin_api::PasswordDocument& body = front->document;
  const auto found = request.captures.find("id");
  const std::string id_text = found == request.captures.end() ? std::string() : found->second;
  const AuditAction action =
      body.password.empty() ? AuditAction::AdminPasswordClear : AuditAction::AdminPasswordChange;
  auto audit = [&](std::string_view target, AuditOutcome outcome) {
    if (state->operation_log) {
      (void)state->operation_log->record_audit(admin.actor(), action, target, outcome,
                                               std::nullopt);
    }
  };
  const auto id = parse_user_id(id_text);
  if (!id) {
    audit(id_text, AuditOutcome::Rejected);
    co_return id.error();
  }
  auto job = [db = state->db, id = *id, id_text, document = std::move(body),
              actor = std::string(admin.actor())] {
    PasswordJobResult result;
    const auto name = load_registered_username(db, id);
    result.target = name && *name ? **name : id_text;
    result.outcome =
        change_user_password_as_admin(db, UserLevel::Elite, id, document.password.reveal(), actor);
    return result;
  };
  const auto done = co_await run_blocking_step(*state->pool, std::move(job));
  const UserPasswordOutcome outcome = done ? done->outcome : UserPasswordOutcome::Unavailable;
  const std::string_view target = done ? std::string_view(done->target) : std::string_view(id_text);
  switch (outcome) {
  case UserPasswordOutcome::Changed:
    audit(target, AuditOutcome::Success);
    post_account_change(state->account_changes, AccountChangeKind::PasswordSet, *id);
    co_return password_result(200, admin_api::ResultWord::Ok);
  case UserPasswordOutcome::NotPermitted:
    audit(target, AuditOutcome::Rejected);
    co_return password_result(403, admin_api::ResultWord::NotPermitted);
  case UserPasswordOutcome::InvalidPassword:
    audit(target, AuditOutcome::Rejected);
    co_return password_result(400, admin_api::ResultWord::InvalidPassword);
  case UserPasswordOutcome::AccountNotFound:
    audit(target, AuditOutcome::Rejected);
    co_return password_result(404, admin_api::ResultWord::UnknownUser);
  case UserPasswordOutcome::Unavailable:
    break;
  }
  audit(target, AuditOutcome::Failure);
  co_return AdminResponse::error(503, "password_change_unavailable");
}

} // namespace

std::expected<AccountId, AdminResponse> parse_user_id(std::string_view text) {
  const auto uuid = parse_uuid(text);
  if (!uuid) {
    return std::unexpected(AdminResponse::error(400, "invalid_user_id"));
  }
  return uuid->bytes;
}

void post_account_change(const AccountChangeSender& changes, AccountChangeKind kind,
                         const AccountId& id) {
  if (changes) {
    (void)changes->send(RegisteredAccountChange{kind, {}, id});
  }
}

UserPasswordOutcome change_user_password_as_admin(const Database& db, UserLevel actor_level,
                                                  const AccountId& id, std::string_view password,
                                                  std::string_view actor) {
  const auto level = load_user_level(db, id);
  if (!level) {
    return UserPasswordOutcome::Unavailable;
  }
  if (!*level) {
    return UserPasswordOutcome::AccountNotFound;
  }
  // The rights come before the password: a Console account is refused whatever is asked.
  if (outranks(**level, actor_level)) {
    return UserPasswordOutcome::NotPermitted;
  }
  const auto stored = password.empty() ? reset_account_password_to_empty(db, id, actor)
                                       : set_account_password(db, id, password, actor);
  if (stored) {
    return UserPasswordOutcome::Changed;
  }
  switch (stored.error().kind) {
  case PasswordStoreKind::InvalidPassword:
    return UserPasswordOutcome::InvalidPassword;
  case PasswordStoreKind::AccountNotFound:
    return UserPasswordOutcome::AccountNotFound;
  default:
    return UserPasswordOutcome::Unavailable;
  }
}

AdminRouter user_password_router(UserPasswordState state) {
  return admin_routes_over(std::move(state),
                           {
                               {"PUT", "/api/v1/admin/users/{id}/password", put_user_password},
                           });
}

} // namespace kestrum

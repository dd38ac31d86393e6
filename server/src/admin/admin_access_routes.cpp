#include "admin/admin_access_routes.hpp"

#include <memory>
#include <string>
#include <utility>

#include "async/blocking_step.hpp"
#include "documents/admin_api/settings_documents.hpp"
#include "json/json_codec.hpp"
#include "persistence/activity/audit_events.hpp"
#include "persistence/admin/admin_credential.hpp"
#include "persistence/admin/admin_sign_in.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using StoreErrorKind = AccountStoreError::Kind;

constexpr std::string_view kUnavailable = "admin_access_settings_unavailable";

// The stored policy and whether a usable credential is stored.
struct StoredAccess {
  AdminAccessPolicy policy;
  bool credential = false;
};

std::expected<StoredAccess, AccountStoreError> load_stored_access(const Database& db) {
  auto policy = load_admin_access_policy(db);
  if (!policy) {
    return std::unexpected(std::move(policy.error()));
  }
  auto credential = load_admin_credential(db);
  if (!credential) {
    return std::unexpected(std::move(credential.error()));
  }
  return StoredAccess{*policy, credential->has_value()};
}

// The exposure the running listener gives: none beyond this machine while it listens on
// a loopback address, whatever the exposure in force says. That is where it stays while
// serve --admin-bind pins a loopback address (the pin holds across restarts with that
// option), and where it is left when a move to every address failed.
AdminExposure served_exposure(const AdminAccess& now) {
  return now.address.address().is_loopback() ? AdminExposure::Loopback : now.exposure;
}

AdminResponse access_answer(AdminExposure exposure, bool password_configured,
                            const AdminAccessState& live) {
  const AdminAccess now = live.snapshot();
  const admin_api::AdminAccessSettingsResponse document{
      exposure, password_configured,
      exposure != served_exposure(now) || password_configured != now.password_protected};
  return AdminResponse::json(200, json_to_text(document));
}

asio::awaitable<AdminResponse>
get_admin_access_settings(std::shared_ptr<const AdminAccessRouteState> state,
                          AdminRequest /*request*/) {
  auto load = [db = state->db] { return load_stored_access(db); };
  const auto stored = co_await run_blocking_step(*state->pool, std::move(load));
  if (!stored || !*stored) {
    co_return AdminResponse::error(503, kUnavailable);
  }
  const StoredAccess& access = **stored;
  co_return access_answer(access.policy.exposure,
                          access.policy.password_configured && access.credential,
                          *state->control.access);
}

// What the running server applies after a stored change: the exposure and whether a
// usable administrator exists.
struct AppliedAccess {
  AdminExposure exposure = AdminExposure::Loopback;
  bool usable = false;
};

asio::awaitable<AdminResponse> put_admin_access_settings(std::shared_ptr<const AdminAccessRouteState> state,
                                                         AdminRequest request) {
  auto front = admin_document<admin_api::AdminAccessSettingsDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  const AuthenticatedAdmin& admin = front->admin;
  admin_api::AdminAccessSettingsDocument& body = front->document;
  auto load = [db = state->db] { return load_stored_access(db); };
  const auto stored = co_await run_blocking_step(*state->pool, std::move(load));
  if (!stored || !*stored) {
    co_return AdminResponse::error(503, kUnavailable);
  }
  const bool stored_credential = (*stored)->credential;
  const bool stored_required = (*stored)->policy.password_configured;
  const bool password_given = !body.password.reveal().empty();
  const bool username_given = !body.username.empty();
  // Left out, as in the read answer sent back: the password requirement stays as that
  // answer showed it.
  const bool enabled = body.password_enabled.value_or(stored_required && stored_credential);
  const AdminExposure exposure = body.exposure;

  if (!password_given && username_given) {
    co_return AdminResponse::error(400, "admin_password_required");
  }
  if (!password_given && !username_given && enabled && !(stored_required && stored_credential)) {
    co_return AdminResponse::error(400, "admin_password_required");
  }
  if (password_given && !username_given) {
    co_return AdminResponse::error(400, "admin_username_required");
  }
  const bool required = enabled && (password_given || stored_credential);
  if (exposure == AdminExposure::External && !required) {
    co_return AdminResponse::error(400, "external_admin_password_required");
  }
  // The local network gets no password-free access either: it would hand the whole
  // server to anyone on it.
  if (exposure == AdminExposure::Lan && !required) {
    co_return AdminResponse::error(400, "admin_password_required");
  }

  std::optional<StoredAdminCredential> credential;
  if (password_given) {
    auto prepare = [username = body.username, password = std::move(body.password)] {
      return prepare_admin_credential(username, password.reveal());
    };
    auto prepared = co_await run_blocking_step(*state->pool, std::move(prepare));
    if (!prepared) {
      co_return AdminResponse::error(503, kUnavailable);
    }
    if (!*prepared) {
      switch (prepared->error().kind) {
      case StoreErrorKind::InvalidAccountInput:
        co_return AdminResponse::error(400, "admin_username_invalid");
      case StoreErrorKind::InvalidPassword:
        co_return AdminResponse::error(400, "admin_password_invalid");
      default:
        co_return AdminResponse::error(503, kUnavailable);
      }
    }
    credential = std::move(**prepared);
  }
  const bool password_configured = required && (stored_credential || credential.has_value());

  auto store = [db = state->db, required, exposure, credential = std::move(credential),
                actor = std::string(admin.actor())]() -> std::expected<AppliedAccess, AccountStoreError> {
    if (auto saved = store_admin_access_policy(db, required, exposure, credential, actor); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    if (!required) {
      return AppliedAccess{exposure, false};
    }
    auto now = load_admin_credential(db);
    if (!now) {
      return std::unexpected(std::move(now.error()));
    }
    return now->has_value() ? AppliedAccess{exposure, true}
                            : AppliedAccess{AdminExposure::Loopback, false};
  };
  const auto applied = co_await run_blocking_step(*state->pool, std::move(store));
  if (!applied || !*applied) {
    co_return AdminResponse::error(503, kUnavailable);
  }
  follow_admin_exposure(state->control, (*applied)->usable, (*applied)->exposure);
  if (state->operation_log) {
    (void)state->operation_log->record_audit(admin.actor(), AuditAction::AdminAccessUpdate,
                                             "admin-access", AuditOutcome::Success, std::nullopt);
  }
  co_return access_answer(exposure, password_configured, *state->control.access);
}

} // namespace

AdminRouter admin_access_router(AdminAccessRouteState state) {
  return admin_document_routes(std::move(state), "/api/v1/admin/settings/admin-access",
                               get_admin_access_settings, put_admin_access_settings);
}

} // namespace kestrum

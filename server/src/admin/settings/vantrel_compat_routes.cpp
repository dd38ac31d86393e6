#include "admin/settings/vantrel_compat_routes.hpp"

#include <memory>
#include <string>
#include <utility>

#include "accounts/vantrel_compat_settings.hpp"
#include "async/blocking_step.hpp"
#include "documents/admin_api/account_documents.hpp"
#include "json/json_codec.hpp"
#include "persistence/activity/audit_events.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kCompatUnavailable = "vantrel_compat_unavailable";
using SharedCompat = std::shared_ptr<const VantrelCompatRouteState>;

AdminResponse compat_answer(const VantrelCompatSettings& settings) {
  return AdminResponse::json(
      200, json_to_text(admin_api::VantrelCompatStatusDocument{settings.tarnid_login_enabled,
                                                               settings.tarnid_key_configured}));
}

asio::awaitable<AdminResponse> get_vantrel_compat(SharedCompat state, AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  auto load = [db = state->db] { return load_vantrel_compat_settings(db); };
  const auto settings = co_await run_blocking_step(*state->pool, std::move(load));
  if (!settings || !*settings) {
    co_return AdminResponse::error(503, kCompatUnavailable);
  }
  co_return compat_answer(**settings);
}

asio::awaitable<AdminResponse> put_vantrel_compat(SharedCompat state, AdminRequest request) {
  auto front = admin_document<admin_api::VantrelCompatDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  const AuthenticatedAdmin& admin = front->admin;
  admin_api::VantrelCompatDocument& body = front->document;
  const std::string_view target = body.tarnid_key.empty() ? "settings" : "key";
  auto save = [db = state->db, document = std::move(body), actor = std::string(admin.actor())] {
    const std::optional<std::string_view> key =
        document.tarnid_key.empty() ? std::nullopt
                                    : std::optional<std::string_view>(document.tarnid_key.reveal());
    return save_vantrel_compat_settings(db, document.tarnid_login_enabled, key, actor);
  };
  const auto saved = co_await run_blocking_step(*state->pool, std::move(save));
  const bool stored = saved && *saved;
  if (state->operation_log) {
    (void)state->operation_log->record_audit(
        admin.actor(), AuditAction::AdminVantrelCompatUpdate, target,
        stored ? AuditOutcome::Success : AuditOutcome::Failure, std::nullopt);
  }
  if (!stored) {
    co_return AdminResponse::error(503, kCompatUnavailable);
  }
  co_return compat_answer(**saved);
}

} // namespace

AdminRouter vantrel_compat_router(VantrelCompatRouteState state) {
  return admin_document_routes(std::move(state), "/api/v1/admin/settings/vantrel-compat",
                               get_vantrel_compat, put_vantrel_compat);
}

} // namespace kestrum

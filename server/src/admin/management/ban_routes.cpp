#include <string>
#include <utility>

#include "admin/management/ban_requests.hpp"
#include "admin/management/management_routes.hpp"
#include "core/text_trim.hpp"

namespace kestrum {
namespace {

boost::asio::awaitable<AdminResponse> serve_add_ban(ManagementState state, AdminRequest request) {
  const std::optional<AuthenticatedAdmin> admin = authenticated_admin_from_request(request);
  if (!admin) {
    co_return admin_missing_administrator();
  }
  auto document = admin_api::read_request_body<admin_api::AddBanDocument>(request.request_body());
  if (!document) {
    co_return AdminResponse::refusal(document.error());
  }
  auto ban = validate_add_ban(*document);
  if (!ban) {
    co_return AdminResponse::error(400, ban.error());
  }
  const ManagementOutcome outcome =
      co_await add_ban_action(std::move(state), std::string(admin->actor()), std::move(ban->mask),
                              ban->duration_secs, std::move(ban->reason));
  switch (outcome) {
  case ManagementOutcome::Done:
    co_return AdminResponse::json(201, R"({"ok":true})");
  case ManagementOutcome::Rejected:
    co_return AdminResponse::error(400, "invalid_ban_duration");
  case ManagementOutcome::Conflict:
    co_return AdminResponse::error(409, "ban_exists");
  default:
    co_return AdminResponse::error(503, "ban_unavailable");
  }
}

boost::asio::awaitable<AdminResponse> serve_unban(ManagementState state, AdminRequest request) {
  const std::optional<AuthenticatedAdmin> admin = authenticated_admin_from_request(request);
  if (!admin) {
    co_return admin_missing_administrator();
  }
  auto document = admin_api::read_request_body<admin_api::UnbanDocument>(request.request_body());
  if (!document) {
    co_return AdminResponse::refusal(document.error());
  }
  auto mask = validate_unban(*document);
  if (!mask) {
    co_return AdminResponse::error(400, mask.error());
  }
  std::string target = *mask;
  std::string reason(trim_white_space(document->reason));
  const ManagementOutcome outcome =
      co_await state.backend->remove_ban(std::move(target), std::move(reason));
  audit_management_change(state, admin->actor(), AuditAction::AdminBanRemove, *mask, outcome);
  switch (outcome) {
  case ManagementOutcome::Done:
    co_return AdminResponse::json(200, R"({"ok":true})");
  case ManagementOutcome::NotFound:
    co_return AdminResponse::error(404, "ban_not_found");
  default:
    co_return AdminResponse::error(503, "ban_removal_unavailable");
  }
}

} // namespace

AdminRouter ban_router(ManagementState state) {
  return admin_routes_over(state, {
                                      {"POST", "/api/v1/admin/bans", serve_add_ban},
                                      {"POST", "/api/v1/admin/bans/unban", serve_unban},
                                  });
}

} // namespace kestrum

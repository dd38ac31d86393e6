/*
 * Answers the two ban routes: each handler parses the document, validates it, awaits the change
 * and maps its outcome to a status and an error code. A failure at any step returns at once, so
 * the store is not asked to change anything for a request that did not validate.
 */
#include <string>
#include <utility>

#include "admin/management/ban_requests.hpp"
#include "admin/management/management_routes.hpp"
#include "core/text_trim.hpp"

namespace kestrum {
namespace {

boost::asio::awaitable<AdminResponse> serve_add_ban(ManagementState state, AdminRequest request) {
  auto front = admin_document<admin_api::AddBanDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto ban = validate_add_ban(front->document);
  if (!ban) {
    co_return AdminResponse::error(400, ban.error());
  }
  // The mask and the reason are moved out of the validated ban, so neither may be read from it
  // after this call.
  const ManagementOutcome outcome =
      co_await add_ban_action(std::move(state), std::string(front->admin.actor()), std::move(ban->mask),
                              ban->duration_secs, std::move(ban->reason));
  switch (outcome) {
  case ManagementOutcome::Done:
    co_return AdminResponse::json(201, R"({"ok":true})");
  // The mask and reason checks have already passed here, and a rejection from the action is
  // reported as a duration error.
  case ManagementOutcome::Rejected:
    co_return AdminResponse::error(400, "invalid_ban_duration");
  case ManagementOutcome::Conflict:
    co_return AdminResponse::error(409, "ban_exists");
  default:
    co_return AdminResponse::error(503, "ban_unavailable");
  }
}

boost::asio::awaitable<AdminResponse> serve_unban(ManagementState state, AdminRequest request) {
  auto front = admin_document<admin_api::UnbanDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto mask = validate_unban(front->document);
  if (!mask) {
    co_return AdminResponse::error(400, mask.error());
  }
  // The removal consumes its own copy of the mask, because the audit call after the await still
  // needs the text.
  std::string target = *mask;
  std::string reason(trim_white_space(front->document.reason));
  const ManagementOutcome outcome =
      co_await state.backend->remove_ban(std::move(target), std::move(reason));
  // This runs before the outcome is mapped, so the audit call is made for failed removals as well
  // as successful ones.
  audit_management_change(state, front->admin.actor(), AuditAction::AdminBanRemove, *mask,
                          outcome);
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

/*
 * Serves the POST route that applies one action to a list of online users. The document is
 * validated as a whole first, then act_on is awaited for one name after another and the outcomes
 * are gathered into a single JSON body. act_on turns the two bans into a mask for
 * ban_then_disconnect and passes other actions straight to the backend. The helper coroutines take
 * their arguments by value, so these stay alive across each suspension.
 */
#include <string>
#include <utility>

#include "admin/management/management_routes.hpp"
#include "admin/management/user_action_requests.hpp"
#include "async/blocking_step.hpp"
#include "persistence/access/ban_matching.hpp"

namespace kestrum {
namespace {

// The two bans do not get here, since act_on handles them in cases of their own; Disconnect takes
// the default.
AuditAction audit_action_of(OnlineUserAction action) {
  switch (action) {
  case OnlineUserAction::ToggleMuzzle:
    return AuditAction::AdminUserMuzzle;
  case OnlineUserAction::ToggleCloak:
    return AuditAction::AdminUserCloak;
  case OnlineUserAction::SetLevel:
    return AuditAction::AdminUserLevel;
  case OnlineUserAction::Nuke:
    return AuditAction::AdminUserDelete;
  case OnlineUserAction::Register:
    return AuditAction::AdminUserRegister;
  default:
    return AuditAction::AdminUserDisconnect;
  }
}

// A ban on `mask` (add_ban with the default duration) for `ban_reason`, then the user's
// disconnect, killed for `reason`: a ban that exists already still disconnects; a user no
// longer online counts as done.
boost::asio::awaitable<ManagementOutcome>
ban_then_disconnect(ManagementState state, std::string actor, std::string name, std::string mask,
                    std::string ban_reason, std::string reason) {
  const ManagementOutcome banned =
      co_await add_ban_action(state, actor, std::move(mask), std::nullopt, std::move(ban_reason));
  // Other failures end here, so a user is not disconnected over a ban that could not be made.
  if (banned != ManagementOutcome::Done && banned != ManagementOutcome::Conflict) {
    co_return banned;
  }
  // The backend gets a copy because the audit entry below still needs the name.
  std::string target = name;
  const OnlineOperationOutcome disconnected = co_await state.backend->online_user_operation(
      OnlineUserAction::Disconnect, std::move(target), 0, std::move(reason));
  // Returns ahead of the audit call, so no disconnect is recorded for a user who had already gone.
  if (disconnected.outcome == ManagementOutcome::NotFound) {
    co_return ManagementOutcome::Done;
  }
  audit_management_change(state, actor, AuditAction::AdminUserDisconnect, name,
                          disconnected.outcome);
  co_return disconnected.outcome;
}

boost::asio::awaitable<ManagementOutcome> act_on(ManagementState state, std::string actor,
                                                 OnlineActionRequest request, std::string name) {
  switch (request.action) {
  case OnlineUserAction::IdBan: {
    // The mask and the ban reason are built as locals because the call below moves name and
    // request.reason, and the order in which its arguments are evaluated is not fixed. "bob" gives
    // the mask "bob!*".
    std::string mask = name + "!*";
    std::string ban_reason = request.reason;
    co_return co_await ban_then_disconnect(std::move(state), std::move(actor), std::move(name),
                                           std::move(mask), std::move(ban_reason),
                                           std::move(request.reason));
  }
  case OnlineUserAction::IpBan: {
    auto job = [backend = state.backend, name] { return backend->online_user_address(name); };
    // Two layers of failure become one: a step that yields no result turns into Unavailable,
    // otherwise the backend's own result passes through, and its value may still hold no address.
    const std::expected<std::optional<std::string>, ManagementOutcome> address =
        (co_await run_blocking_step(*state.pool, std::move(job)))
            .value_or(std::unexpected(ManagementOutcome::Unavailable));
    if (!address) {
      co_return address.error();
    }
    if (!*address) {
      co_return ManagementOutcome::Rejected; // nothing to ban
    }
    std::string mask = "*!" + widen_ipv6_ban_target(**address);
    // The ban's mask holds only an address, so its reason carries the name, as in "bob: spam"; the
    // disconnect gets the plain "spam".
    std::string ban_reason = address_ban_reason(name, request.reason);
    co_return co_await ban_then_disconnect(std::move(state), std::move(actor), std::move(name),
                                           std::move(mask), std::move(ban_reason),
                                           std::move(request.reason));
  }
  default: {
    std::string target = name;
    const OnlineOperationOutcome done = co_await state.backend->online_user_operation(
        request.action, std::move(target), request.level, std::move(request.reason));
    // For SetLevel the entry tells the level too: "bob" and 3 are audited as "bob 3".
    const std::string audited = request.action == OnlineUserAction::SetLevel
                                    ? name + " " + std::to_string(request.level)
                                    : name;
    audit_management_change(state, actor, audit_action_of(request.action), audited, done.outcome,
                            done.state);
    co_return done.outcome;
  }
  }
}

boost::asio::awaitable<AdminResponse> serve_online_actions(ManagementState state,
                                                           AdminRequest request) {
  auto front = admin_document<admin_api::OnlineUserActionDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  std::optional<OnlineActionRequest> checked = validate_online_action(std::move(front->document));
  if (!checked) {
    co_return AdminResponse::error(400, "invalid_user_action");
  }
  const std::string actor(front->admin.actor());
  std::string body = R"({"results":[)";
  for (std::size_t i = 0; i < checked->names.size(); ++i) {
    // The reference stays valid across the await because checked lives in this coroutine's frame.
    // A name listed twice is acted on twice.
    const std::string& name = checked->names[i];
    // The step without the list of names, which it does not need.
    OnlineActionRequest step{checked->action, {}, checked->level, checked->reason};
    const ManagementOutcome outcome = co_await act_on(state, actor, std::move(step), name);
    append_action_result(body, i, "name", name, outcome);
  }
  body += "]}";
  // The status is 200 even when some names failed; their outcomes stand in the results.
  co_return AdminResponse::json(200, std::move(body));
}

} // namespace

AdminRouter online_user_router(ManagementState state) {
  return admin_routes_over(state,
                           {
                               {"POST", "/api/v1/admin/users/online/actions", serve_online_actions},
                           });
}

} // namespace kestrum

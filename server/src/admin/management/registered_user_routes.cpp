/*
 * Serves the administrator routes that change one registered account named by the id in the path:
 * delete it, set its level, or add and remove it as a friend. Each handler first gets the id and
 * the actor from account_request, then awaits the change and turns its outcome into a response.
 * The outcome mapping for deletion and level is also used by the route that creates accounts.
 * Friend changes run as a blocking job on the pool and have their own success and failure bodies.
 */
#include "admin/management/management_routes.hpp"

#include <string>
#include <utility>

#include "async/blocking_step.hpp"
#include "core/user_level.hpp"
#include "documents/admin_api/management_documents.hpp"

namespace kestrum {
namespace {

// The account id of the path, or the plain-text refusal naming the parameter and the
// text given.
std::expected<Uuid, AdminResponse> path_account_id(const AdminRequest& request) {
  const auto found = request.captures.find("id");
  // A missing capture is treated as empty text and takes the same path through the parser as any
  // other value.
  const std::string text = found == request.captures.end() ? std::string() : found->second;
  auto id = parse_uuid(text);
  if (!id) {
    return std::unexpected(
        AdminResponse::text(400, "Invalid URL: Cannot parse `id` with value `" + text +
                                     "`: UUID parsing failed: " + error_text(id.error())));
  }
  return *id;
}

// The account of the path and the actor of an admitted request, in the order the routes
// check them: a bad id before a missing administrator.
struct AccountRequest {
  Uuid id;
  std::string actor;
};

std::expected<AccountRequest, AdminResponse> account_request(const AdminRequest& request) {
  auto id = path_account_id(request);
  if (!id) {
    return std::unexpected(std::move(id.error()));
  }
  const std::optional<AuthenticatedAdmin> admin = authenticated_admin_from_request(request);
  if (!admin) {
    return std::unexpected(admin_missing_administrator());
  }
  // The actor is copied into a string the result owns, since admin ends with this function while
  // the handlers use the actor across suspensions.
  return AccountRequest{*id, std::string(admin->actor())};
}

} // namespace

// success_status applies to Done alone: deletion and level changes pass 200, creation passes 201.
// Outcomes without a case of their own answer 503.
AdminResponse registered_user_outcome_response(ManagementOutcome outcome, unsigned success_status) {
  switch (outcome) {
  case ManagementOutcome::Done:
    return AdminResponse::json(success_status, R"({"ok":true})");
  case ManagementOutcome::NotFound:
    return AdminResponse::error(404, "registered_user_not_found");
  case ManagementOutcome::Rejected:
    return AdminResponse::error(409, "registered_user_mutation_rejected");
  default:
    return AdminResponse::error(503, "registered_user_mutation_unavailable");
  }
}

namespace {

boost::asio::awaitable<AdminResponse> serve_friend(ManagementState state, AdminRequest request,
                                                   bool friend_account) {
  auto account = account_request(request);
  if (!account) {
    co_return std::move(account.error());
  }
  // The backend call blocks and takes the actor by reference, so the job owns the id and the actor
  // for as long as it runs.
  auto job = [backend = state.backend, account = std::move(*account), friend_account] {
    return backend->set_friend_membership(account.id, friend_account, account.actor);
  };
  const ManagementOutcome outcome = (co_await run_blocking_step(*state.pool, std::move(job)))
                                        .value_or(ManagementOutcome::Unavailable);
  if (outcome == ManagementOutcome::Done) {
    // The body repeats the value that was asked for. Setting a membership that already holds gives
    // the same answer, because the backend reports Done for it too.
    co_return AdminResponse::json(200, friend_account ? R"({"isFriend":true})"
                                                      : R"({"isFriend":false})");
  }
  if (outcome == ManagementOutcome::NotFound) {
    co_return AdminResponse::error(404, "registered_user_not_found");
  }
  // Rejected has no answer of its own here and gets the same 503 as Unavailable.
  co_return AdminResponse::error(503, "friend_membership_unavailable");
}

boost::asio::awaitable<AdminResponse> serve_delete(ManagementState state, AdminRequest request) {
  auto account = account_request(request);
  if (!account) {
    co_return std::move(account.error());
  }
  const ManagementOutcome outcome = co_await delete_registered_user_action(
      std::move(state), std::move(account->actor), account->id);
  co_return registered_user_outcome_response(outcome, 200);
}

boost::asio::awaitable<AdminResponse> serve_level(ManagementState state, AdminRequest request) {
  auto account = account_request(request);
  if (!account) {
    co_return std::move(account.error());
  }
  // The body is read after the id and the administrator are checked, so a request with both a bad
  // id and a bad body is answered for the id.
  auto document = request_document<admin_api::RegisteredUserLevelDocument>(request);
  if (!document) {
    co_return std::move(document.error());
  }
  // Console is the server's own level; nothing above it exists.
  const std::optional<UserLevel> level = user_level_from_number(document->level);
  // Leech is accepted here, although serve_create refuses it: an existing account may be lowered
  // to a level no new account can start at.
  if (!level || at_least(*level, UserLevel::Console)) {
    co_return AdminResponse::error(400, "invalid_user_level");
  }
  const ManagementOutcome outcome = co_await set_registered_level_action(
      std::move(state), std::move(account->actor), account->id, document->level);
  co_return registered_user_outcome_response(outcome, 200);
}

} // namespace

AdminRouter registered_user_router(ManagementState state) {
  AdminRouter router = admin_routes_over(
      state, {
                 {"DELETE", "/api/v1/admin/users/registered/{id}", serve_delete},
                 {"PUT", "/api/v1/admin/users/registered/{id}/level", serve_level},
             });
  // The friend handlers take a third argument, which the route table's two-argument handlers have
  // no place for, so they are added one by one. Each lambda keeps its own copy of state and passes
  // another to serve_friend by value, so the running coroutine does not depend on the lambda.
  router.route("PUT", "/api/v1/admin/users/registered/{id}/friend", [state](AdminRequest request) {
    return serve_friend(state, std::move(request), true);
  });
  router.route(
      "DELETE", "/api/v1/admin/users/registered/{id}/friend",
      [state](AdminRequest request) { return serve_friend(state, std::move(request), false); });
  return router;
}

} // namespace kestrum

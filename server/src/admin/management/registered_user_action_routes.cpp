/*
 * Serves two administrator requests on registered accounts: a batch of actions and the creation of
 * one account. A batch is validated as a whole, then act_on_account runs for one id after another
 * and each outcome is appended to the response. The batch therefore answers 200 even when single
 * accounts fail, and the client has to read the result of each entry. Bans and toggles are put
 * together here from backend calls, while deletion and level changes go to shared actions.
 * Creation has its own level check and returns a generated password when there is one.
 */
#include <string>
#include <utility>

#include "admin/management/management_routes.hpp"
#include "admin/management/user_action_requests.hpp"
#include "async/blocking_step.hpp"
#include "core/user_level.hpp"
#include "json/json_text_writer.hpp"
#include "persistence/access/ban_matching.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {
namespace {

// A ban of the account's name or last known address; no disconnect follows.
boost::asio::awaitable<ManagementOutcome> ban_account(ManagementState state, std::string actor,
                                                      Uuid id, bool by_address,
                                                      std::string reason) {
  // The job holds its own copies of backend and id, so it needs nothing from this coroutine while
  // it runs on the pool. Two failures are possible: the subject lookup gives its own error, and a
  // blocking step that yields no result becomes Unavailable.
  auto job = [backend = state.backend, id] { return backend->registered_user_ban_subject(id); };
  const std::expected<RegisteredBanSubject, ManagementOutcome> subject =
      (co_await run_blocking_step(*state.pool, std::move(job)))
          .value_or(std::unexpected(ManagementOutcome::Unavailable));
  if (!subject) {
    co_return subject.error();
  }
  // A name ban puts the name before the "!" and a wildcard after it, so "alice" becomes "alice!*".
  // The address ban below does the reverse.
  if (!by_address) {
    co_return co_await add_ban_action(std::move(state), std::move(actor),
                                      subject->username + "!*", std::nullopt, std::move(reason));
  }
  if (!subject->address) {
    co_return ManagementOutcome::Rejected; // never seen: no address to ban
  }
  // The mask holds no name, so the reason carries it: for "alice" and "spam" the stored reason is
  // "alice: spam".
  co_return co_await add_ban_action(std::move(state), std::move(actor),
                                    "*!" + widen_ipv6_ban_target(*subject->address), std::nullopt,
                                    address_ban_reason(subject->username, reason));
}

// Flips the cloak or the muzzle of one account and audits the attempt. The name is looked up first
// because the audit entry needs it; when that fails, nothing is toggled and nothing is audited.
boost::asio::awaitable<ManagementOutcome> toggle_account(ManagementState state, std::string actor,
                                                         Uuid id, bool cloak) {
  const auto name = co_await lookup_registered_username(state, id);
  if (!name) {
    co_return name.error();
  }
  // Both branches fill the same type, so a single audit call serves either toggle.
  OnlineOperationOutcome done;
  if (cloak) {
    // The cloak call returns its result directly and is moved to the pool, whereas the muzzle call
    // is itself awaitable and is awaited in place.
    auto job = [backend = state.backend, id] { return backend->toggle_registered_cloak(id); };
    const std::expected<bool, ManagementOutcome> toggled =
        (co_await run_blocking_step(*state.pool, std::move(job)))
            .value_or(std::unexpected(ManagementOutcome::Unavailable));
    done = toggled ? OnlineOperationOutcome{ManagementOutcome::Done, *toggled}
                   : OnlineOperationOutcome{toggled.error(), std::nullopt};
  } else {
    done = co_await state.backend->toggle_registered_muzzle(id);
  }
  // Failed toggles are audited as well, with their outcome and no state. The new state goes to the
  // audit entry alone; the caller gets just the outcome.
  audit_management_change(state, actor, cloak ? AuditAction::AdminUserCloak : AuditAction::AdminUserMuzzle,
                          *name, done.outcome, done.state);
  co_return done.outcome;
}

boost::asio::awaitable<ManagementOutcome> act_on_account(ManagementState state, std::string actor,
                                                         RegisteredActionRequest request, Uuid id) {
  switch (request.action) {
  case RegisteredUserAction::Delete:
    co_return co_await delete_registered_user_action(std::move(state), std::move(actor), id);
  case RegisteredUserAction::SetLevel:
    co_return co_await set_registered_level_action(std::move(state), std::move(actor), id,
                                                   request.level);
  case RegisteredUserAction::IdBan:
  case RegisteredUserAction::IpBan:
    // Reading request.action in the same call that moves request.reason is fine, because the move
    // touches that one member.
    co_return co_await ban_account(std::move(state), std::move(actor), id,
                                   request.action == RegisteredUserAction::IpBan,
                                   std::move(request.reason));
  case RegisteredUserAction::ToggleMuzzle:
  case RegisteredUserAction::ToggleCloak:
    co_return co_await toggle_account(std::move(state), std::move(actor), id,
                                      request.action == RegisteredUserAction::ToggleCloak);
  }
  // Reached when the action matches none of the cases above.
  co_return ManagementOutcome::Unavailable;
}

boost::asio::awaitable<AdminResponse> serve_registered_actions(ManagementState state,
                                                               AdminRequest request) {
  auto front = admin_document<admin_api::RegisteredUserActionDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  // One bad field refuses the whole batch with 400 before any account is touched. The document is
  // moved out here, but front->admin stays valid for the actor below.
  std::optional<RegisteredActionRequest> checked =
      validate_registered_action(std::move(front->document));
  if (!checked) {
    co_return AdminResponse::error(400, "invalid_user_action");
  }
  const std::string actor(front->admin.actor());
  std::string body = R"({"results":[)";
  for (std::size_t i = 0; i < checked->ids.size(); ++i) {
    const Uuid id = checked->ids[i];
    // The step's id list stays empty because the id travels as its own argument. The reason is
    // copied, not moved, since later ids need it too.
    RegisteredActionRequest step{checked->action, {}, checked->level, checked->reason};
    // Each action finishes before the next begins, so results keep the order of the ids.
    // Duplicates are not removed here: an id listed twice with a toggle is toggled twice.
    const ManagementOutcome outcome = co_await act_on_account(state, actor, std::move(step), id);
    append_action_result(body, i, "id", uuid_hyphenated(id), outcome);
  }
  body += "]}";
  co_return AdminResponse::json(200, std::move(body));
}

boost::asio::awaitable<AdminResponse> serve_create(ManagementState state, AdminRequest request) {
  auto front = admin_document<admin_api::CreateRegisteredUserDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  admin_api::CreateRegisteredUserDocument& document = front->document;
  // Leech is no level to create an account at; Console is the server's own.
  const std::optional<UserLevel> level = user_level_from_number(document.level);
  // A number that matches no level is refused first, before the comparisons read it. User and
  // Elite themselves are accepted.
  if (!level || !at_least(*level, UserLevel::User) || outranks(*level, UserLevel::Elite)) {
    co_return AdminResponse::error(400, "invalid_user_level");
  }
  // The username is copied because the audit entry below still reads document.username; the
  // password is not needed again and is moved.
  std::string username = document.username;
  CreatedAccount created = co_await state.backend->create_registered_user(
      std::move(username), std::move(document.password), document.level);
  if (created.outcome != ManagementOutcome::Done) {
    // The 201 has no effect here, as the outcome is known not to be Done and the success status is
    // used for Done alone.
    co_return registered_user_outcome_response(created.outcome, 201);
  }
  std::string body = R"({"generatedPassword":)";
  // The body carries either the generated password or null, as in
  // {"generatedPassword":null,"ok":true}. The audit entry records that one was generated and for
  // whom, without the password itself.
  if (created.generated_password) {
    audit_management_change(state, front->admin.actor(), AuditAction::AdminPasswordGenerated,
                            document.username, ManagementOutcome::Done);
    append_json_string(body, created.generated_password->view());
  } else {
    body += "null";
  }
  body += R"(,"ok":true})";
  co_return AdminResponse::json(201, std::move(body));
}

} // namespace

AdminRouter registered_user_action_router(ManagementState state) {
  return admin_routes_over(
      state, {
                 {"POST", "/api/v1/admin/users/registered/actions", serve_registered_actions},
                 {"POST", "/api/v1/admin/users/registered", serve_create},
             });
}

} // namespace kestrum

/*
 * Lets an administrator read the number of connected users and restart or shut down the server
 * process. Restart and shutdown both pass through claim_stop, which checks the administrator and
 * then takes one shared stopping flag, so a single request at a time can be ending the process.
 * The outcome is audited before the answer is returned.
 */
#include "admin/server_process_routes.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "persistence/activity/audit_events.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kServerProcessTarget = "server-process";

AdminResponse accepted() { return AdminResponse::json(202, "{}"); }

// Does nothing without an operation log. The result of the write is dropped, so a failed audit
// does not change the answer to the request.
void audit(const ServerProcessState& state, std::string_view actor, AuditAction action,
           AuditOutcome outcome) {
  if (state.operation_log) {
    (void)state.operation_log->record_audit(actor, action, kServerProcessTarget, outcome,
                                            std::nullopt);
  }
}

// The acting administrator, once this request is the one that stops the process; the
// answer to give otherwise.
std::expected<AuthenticatedAdmin, AdminResponse> claim_stop(const ServerProcessState& state,
                                                             const AdminRequest& request) {
  // Checked before the flag is touched, so a request without an administrator cannot block later
  // ones.
  std::optional<AuthenticatedAdmin> admin = authenticated_admin_from_request(request);
  if (!admin) {
    return std::unexpected(admin_missing_administrator());
  }
  // exchange sets the flag and returns its old value in one atomic step. Of two requests arriving
  // together, one sees false and goes on, the other sees true and gets the 409. stopping must not
  // be null.
  if (state.stopping->exchange(true)) {
    return std::unexpected(AdminResponse::error(409, "already_stopping"));
  }
  return std::move(*admin);
}

asio::awaitable<AdminResponse>
server_process_status(std::shared_ptr<const ServerProcessState> state, AdminRequest /*request*/) {
  // A missing counter function and a counter that has no number end in the same 503.
  const std::optional<std::uint64_t> count =
      state->connected_users ? state->connected_users() : std::nullopt;
  if (!count) {
    co_return AdminResponse::error(503, "connected_users_unavailable");
  }
  co_return AdminResponse::json(200, "{\"connectedUsers\":" + std::to_string(*count) + "}");
}

asio::awaitable<AdminResponse> restart_server(std::shared_ptr<const ServerProcessState> state,
                                              AdminRequest request) {
  const std::expected<AuthenticatedAdmin, AdminResponse> admin = claim_stop(*state, request);
  if (!admin) {
    co_return admin.error();
  }
  // A missing restart function is treated like a failed start, so both take the path below.
  std::expected<void, std::string> started =
      state->restart ? state->restart() : std::unexpected(std::string("restart unavailable"));
  if (!started) {
    // The process stays up, so the claim is given back; otherwise every later restart or shutdown
    // would be answered 409. After a successful start the flag stays set.
    state->stopping->store(false);
    audit(*state, admin->actor(), AuditAction::ServerRestart, AuditOutcome::Failure);
    DiagnosticLine("KESTRUM_SELF_RESTART_DEGRADED spawn-failed")
        .field("error", started.error())
        .emit();
    co_return AdminResponse::error(503, "restart_failed");
  }
  audit(*state, admin->actor(), AuditAction::ServerRestart, AuditOutcome::Success);
  co_return accepted();
}

asio::awaitable<AdminResponse> shutdown_server(std::shared_ptr<const ServerProcessState> state,
                                               AdminRequest request) {
  const std::expected<AuthenticatedAdmin, AdminResponse> admin = claim_stop(*state, request);
  if (!admin) {
    co_return admin.error();
  }
  // Audited before the shutdown begins, so the event is queued ahead of the ending.
  audit(*state, admin->actor(), AuditAction::ServerShutdown, AuditOutcome::Success);
  if (state->shutdown) {
    state->shutdown();
  }
  co_return accepted();
}

} // namespace

// The handlers share one state object, so the restart and shutdown routes compete for the same
// flag.
AdminRouter server_process_router(ServerProcessState state) {
  return admin_routes_over(std::move(state),
                           {
                               {"GET", "/api/v1/admin/server-process", server_process_status},
                               {"POST", "/api/v1/admin/server-process/restart", restart_server},
                               {"POST", "/api/v1/admin/server-process/shutdown", shutdown_server},
                           });
}

} // namespace kestrum

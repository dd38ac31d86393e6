#include "admin/management/management_state.hpp"

#include <utility>

#include "async/blocking_step.hpp"

namespace kestrum {

std::optional<ManagementState> make_management_state(std::shared_ptr<ManagementBackend> backend,
                                                     BlockingPool& pool,
                                                     std::optional<OperationLog> operation_log) {
  const std::optional<CursorSigningKey> key = draw_cursor_signing_key();
  if (!key) {
    return std::nullopt;
  }
  return ManagementState{std::move(operation_log), std::move(backend),
                         std::make_shared<ListCursorStore>(), *key, &pool};
}

void audit_management_change(const ManagementState& state, std::string_view actor,
                             AuditAction action, std::string_view target, ManagementOutcome outcome,
                             std::optional<bool> toggled) {
  if (!state.operation_log) {
    return;
  }
  // A failed record writes its own line; the change stands either way.
  (void)state.operation_log->record_audit(actor, action, target, audit_outcome_of(outcome),
                                          outcome == ManagementOutcome::Done ? toggled
                                                                             : std::nullopt);
}

boost::asio::awaitable<std::expected<std::string, ManagementOutcome>>
lookup_registered_username(ManagementState state, Uuid id) {
  auto job = [backend = state.backend, id] { return backend->registered_username(id); };
  co_return (co_await run_blocking_step(*state.pool, std::move(job)))
      .value_or(std::unexpected(ManagementOutcome::Unavailable));
}

boost::asio::awaitable<ManagementOutcome>
set_registered_level_action(ManagementState state, std::string actor, Uuid id, std::uint8_t level) {
  const auto name = co_await lookup_registered_username(state, id);
  if (!name) {
    co_return name.error();
  }
  const ManagementOutcome outcome = co_await state.backend->set_registered_level(id, level);
  audit_management_change(state, actor, AuditAction::AdminUserLevel,
                          *name + " " + std::to_string(level), outcome);
  co_return outcome;
}

boost::asio::awaitable<ManagementOutcome>
delete_registered_user_action(ManagementState state, std::string actor, Uuid id) {
  const auto name = co_await lookup_registered_username(state, id);
  if (!name) {
    co_return name.error();
  }
  const ManagementOutcome deleted = co_await state.backend->delete_registered_user(id);
  audit_management_change(state, actor, AuditAction::AdminUserDelete, *name, deleted);
  if (deleted != ManagementOutcome::Done) {
    co_return deleted;
  }
  std::string target = *name;
  const OnlineOperationOutcome disconnected = co_await state.backend->online_user_operation(
      OnlineUserAction::Disconnect, std::move(target), 0, {});
  if (disconnected.outcome == ManagementOutcome::NotFound) {
    co_return ManagementOutcome::Done;
  }
  audit_management_change(state, actor, AuditAction::AdminUserDisconnect, *name,
                          disconnected.outcome);
  co_return disconnected.outcome;
}

boost::asio::awaitable<ManagementOutcome>
add_ban_action(ManagementState state, std::string actor, std::string mask,
               std::optional<std::uint64_t> duration_secs, std::string reason) {
  std::string target = mask;
  const ManagementOutcome outcome =
      co_await state.backend->add_ban(std::move(target), duration_secs, std::move(reason));
  audit_management_change(state, actor, AuditAction::AdminBanAdd, mask, outcome);
  co_return outcome;
}

} // namespace kestrum

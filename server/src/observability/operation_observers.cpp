/*
 * Builds one login or logout event from a linked user and hands it to the log; when that cannot be
 * done, a diagnostic line is the only sign, as the caller gets no result.
 */
#include "observability/operation_observers.hpp"

#include "core/diagnostic_line.hpp"

namespace kestrum {

void record_linked_session(const OperationLog* log, const LinkedSessionUser& user, bool arrival) {
  if (log == nullptr || user.do_not_record) {
    return;
  }
  const std::string_view key = arrival ? "login.accepted" : "logout.completed";
  // Tests the lookup, not the name: an expected holding nullopt passes, and the event is recorded
  // without a server name.
  if (!user.server) {
    DiagnosticLine("KESTRUM_OPERATION_LOG_DEGRADED")
        .field("event", key)
        .field("error_id", "server-name")
        .emit();
    return;
  }
  OperationEventKind kind =
      arrival ? OperationEventKind(LoginAccepted{user.username, user.client, user.address,
                                                 *user.server})
              : OperationEventKind(LogoutCompleted{
                    user.username, user.client, user.address, *user.server,
                    user.killed ? std::optional(LogoutReason::Killed) : std::nullopt});
  if (!log->record(std::move(kind))) {
    DiagnosticLine("KESTRUM_OPERATION_LOG_DEGRADED").field("event", key).emit();
  }
}

} // namespace kestrum

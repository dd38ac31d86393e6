#include "server_queries/process_control_events.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "accounts/login_auth.hpp"
#include "async/task_handle.hpp"
#include "channels/records/channel_settings_reads.hpp"
#include "core/diagnostic_line.hpp"
#include "observability/operation_log.hpp"
#include "persistence/activity/audit_events.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/process_control.hpp"
#include "runtime/session_runtime.hpp"
#include "server_queries/server_query_replies.hpp"

namespace kestrum {
namespace {

// Writes the audit row on the pool and, once it is written, the audit event. A row that
// cannot be written writes `degraded_line` ("... audit-write-failed") and no event, and
// stops nothing: the restart or reboot goes ahead.
boost::asio::awaitable<void> write_audit_row(const SessionRuntime& runtime, std::string actor,
                                             AuditAction action, std::string_view target,
                                             std::string_view degraded_line) {
  if (!runtime.settings_database || !runtime.login_authority) {
    co_return;
  }
  auto job = [database = *runtime.settings_database, actor, action,
              target = std::string(target)]() -> std::expected<bool, AccountStoreError> {
    auto written = insert_audit_event(database, actor, action, target, AuditOutcome::Success, "{}");
    if (!written) {
      return std::unexpected(written.error());
    }
    return true;
  };
  if (!co_await runtime.login_authority->run_blocking(std::move(job))) {
    DiagnosticLine(degraded_line).emit();
    co_return;
  }
  if (runtime.operation_log) {
    (void)runtime.operation_log->record_audit(actor, action, target, AuditOutcome::Success,
                                              std::nullopt);
  }
}

// Verifies `password` against `hash` under the password-work limit.
boost::asio::awaitable<bool> password_matches(const SessionRuntime& runtime, HandlerSlotScope* slot,
                                              std::string password, std::string hash) {
  auto job = [password = std::move(password),
              hash = std::move(hash)]() mutable -> std::expected<bool, AccountStoreError> {
    auto verified = verify_password_hash(hash, password);
    wipe_secret(password);
    return verified;
  };
  const auto verified = co_await runtime.login_authority->run_password_work(slot, std::move(job));
  co_return verified && *verified;
}

boost::asio::awaitable<void> reboot_on_pool(std::shared_ptr<const LoginAuthority> authority,
                                            std::shared_ptr<ProcessControl> control,
                                            std::optional<Database> database) {
  auto job = [control, database = std::move(database)]() -> std::expected<bool, AccountStoreError> {
    control->reboot(database);
    return true;
  };
  if (!co_await authority->run_blocking(std::move(job))) {
    DiagnosticLine("KESTRUM_REBOOT_DEGRADED pool-unavailable").emit();
  }
}

} // namespace

boost::asio::awaitable<EventCompletion>
run_self_restart_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  const auto requester = present_requester(runtime, event, GoneRequester::NoAnswer);
  if (!requester) {
    co_return requester.error();
  }
  co_await write_audit_row(runtime, requester->name(), AuditAction::ServerRestart, "server-process",
                           "KESTRUM_SELF_RESTART_DEGRADED audit-write-failed");
  const std::expected<void, std::string> started =
      runtime.process_control ? runtime.process_control->restart(runtime.settings_database)
                              : std::unexpected(std::string("restart is unavailable"));
  if (!started) {
    DiagnosticLine("KESTRUM_SELF_RESTART_DEGRADED spawn-failed").field("error", started.error()).emit();
  }
  co_return complete_with_frames(event, {});
}

boost::asio::awaitable<EventCompletion>
run_forced_reboot_event(const SessionRuntime& runtime, HandlerSlotScope* slot, SessionEvent event) {
  const std::optional<QueryRequester> requester = query_requester(runtime, event);
  if (!requester) {
    co_return drop_reply(event);
  }
  const std::optional<OpenNapRuntimeSettings> settings = co_await load_runtime_settings_on_pool(runtime);
  if (!settings) {
    co_return complete_with_frames(event, {});
  }
  if (!settings->remote_admin_ok || !requester->at_least(UserLevel::Elite)) {
    co_return complete_with_frames(event, permission_denied_reply(runtime, *requester));
  }
  std::string text = protocol::decode_session_text_lossy(event.utf8, event_payload(event));
  std::vector<std::string> words = split_unicode_words(text);
  wipe_secret(text);
  if (words.empty() || !settings->remote_admin_password_hash) {
    co_return complete_with_frames(event, {});
  }
  std::string password = std::move(words.front());
  for (std::string& word : words) {
    wipe_secret(word);
  }
  if (!co_await password_matches(runtime, slot, std::move(password),
                                 *settings->remote_admin_password_hash)) {
    co_return complete_with_frames(event, {});
  }
  co_await write_audit_row(runtime, requester->name(), AuditAction::ServerReboot, "host-os",
                           "KESTRUM_FORCED_REBOOT_DEGRADED audit-write-failed");
  if (runtime.process_control) {
    const auto executor = co_await boost::asio::this_coro::executor;
    spawn_detached(executor, reboot_on_pool(runtime.login_authority, runtime.process_control,
                                            runtime.settings_database));
  } else {
    DiagnosticLine("KESTRUM_REBOOT_DEGRADED unavailable").emit();
  }
  co_return complete_with_frames(event, {});
}

} // namespace kestrum

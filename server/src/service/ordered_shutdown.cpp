/*
 * Walks the shutdown callables one after another in a single coroutine, so a later step begins
 * only when the earlier call has returned or its await has completed. Failures come back from the
 * steps as values: each is turned into a diagnostic line and the walk goes on. One local outcome,
 * written only around the save of the transfer totals, is carried past the remaining closing steps
 * and returned at the end.
 */
#include "service/ordered_shutdown.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

void degraded(std::string_view step, std::string_view error) {
  DiagnosticLine(std::string("KESTRUM_SHUTDOWN_DEGRADED ") + std::string(step))
      .field("error", error)
      .emit();
}

} // namespace

// Both arguments are taken by value, so the coroutine frame owns the callables and what they
// capture until the last step is done.
asio::awaitable<std::expected<void, SessionRegistryError>>
run_ordered_shutdown(ShutdownSteps steps, ShutdownLimits limits) {
  if (steps.begin) {
    co_await steps.begin();
  }
  if (steps.notify_links) {
    if (const std::optional<std::string> error = co_await steps.notify_links()) {
      degraded("link-notify", *error);
    }
  }
  if (steps.stop_link_runtime) {
    steps.stop_link_runtime();
  }
  if (steps.stop_outbound_links) {
    co_await steps.stop_outbound_links(limits.outbound_links);
  }
  if (steps.stop_guild) {
    co_await steps.stop_guild(limits.guild_sessions);
  }
  if (steps.drain_listeners) {
    co_await steps.drain_listeners(limits.listener_drain);
  }
  // Default construction means success, which is also the result when there is no save step.
  std::expected<void, SessionRegistryError> outcome;
  if (steps.save_transfer_totals) {
    ShutdownJob<std::expected<void, SessionRegistryError>> saved =
        co_await steps.save_transfer_totals();
    // Two layers are unpacked: the outer one says whether the job ran, the inner one what the save
    // returned. A failed job prints two lines, cleanup-worker-join here and then
    // transfer-totals-save below, because outcome then holds an error too.
    if (!saved) {
      degraded("cleanup-worker-join", saved.error());
      outcome = std::unexpected(SessionRegistryError::TransferPersistenceFailed);
    } else {
      outcome = *saved;
    }
    if (!outcome) {
      degraded("transfer-totals-save", error_text(outcome.error()));
    }
  }
  if (steps.join_supervisor) {
    if (const std::optional<std::string> failure = co_await steps.join_supervisor()) {
      degraded("auxiliary-listener-join", *failure);
    }
  }
  if (steps.join_share_writer) {
    if (const std::optional<std::string> error_id = co_await steps.join_share_writer()) {
      DiagnosticLine("KESTRUM_SHARE_RUNTIME_WORKER_FAILED").field("error_id", *error_id).emit();
    }
  }
  if (steps.close_share_store) {
    if (const ShutdownJob<void> closed = co_await steps.close_share_store(); !closed) {
      degraded("share-store-close", closed.error());
    }
  }
  if (steps.close_operation_store) {
    if (const ShutdownJob<void> closed = co_await steps.close_operation_store(); !closed) {
      degraded("operation-store-close", closed.error());
    }
  }
  if (steps.remove_share_temp) {
    if (const int warnings = steps.remove_share_temp(); warnings != 0) {
      DiagnosticLine("KESTRUM_SHARE_TEMP_CLEANUP_WARNING").field("warning_count", warnings).emit();
    }
  }
  if (steps.flush_channel_log) {
    const ShutdownJob<bool> flushed = co_await steps.flush_channel_log(limits.channel_log_flush);
    if (!flushed) {
      // The failed job must be ruled out first, since only a job that succeeded has a bool to
      // read.
      degraded("channel-log-flush", flushed.error());
    } else if (!*flushed) {
      DiagnosticLine("KESTRUM_SHUTDOWN_DEGRADED channel-log-flush timed-out").emit();
    }
  }
  co_return outcome;
}

} // namespace kestrum

#pragma once

// The ordered shutdown of the OpenNap service as a fixed sequence of steps, each one a
// part of the service handed in as a callable (absent: that part did not start, and the
// step is skipped without a line). run_ordered_shutdown runs, in this order:
//   1. begin (the effects of begin_service_shutdown, repeated);
//   2. link notice: the linked servers are told this server leaves; an error name
//      prints "KESTRUM_SHUTDOWN_DEGRADED link-notify error=<name>"; then, either way,
//      the link runtime is told to stop;
//   3. outbound links: every task stopped, all within `outbound_links` together;
//   4. guild: every session past its handshake ended, its writer drained (the close
//      sent), all within `guild_sessions` together;
//   5. listeners: each drained for at most `listener_drain` from its turn;
//   6. session registry: the cleanup worker stopped and the transfer totals saved, as one
//      blocking job. A job that failed prints "... cleanup-worker-join error=<text>" and
//      counts as TransferPersistenceFailed; an error prints
//      "... transfer-totals-save error=<display text>" and is the shutdown's result;
//   7. the auxiliary port supervisor joined: a failed task prints
//      "... auxiliary-listener-join error=<text>";
//   8. the share writer joined: an error id prints
//      "KESTRUM_SHARE_RUNTIME_WORKER_FAILED error_id=<id>";
//   9. the share store closed, 10. the operation store closed: a failed job prints
//      "... share-store-close error=<text>" / "... operation-store-close error=<text>";
//  11. the share temp directory removed: warnings print
//      "KESTRUM_SHARE_TEMP_CLEANUP_WARNING warning_count=<n>";
//  12. the channel log flushed within `channel_log_flush`: a failed job prints
//      "... channel-log-flush error=<text>", an unconfirmed flush
//      "... channel-log-flush timed-out".
// No step stops the sequence; only step 6 decides the result.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "registry/session_registry_error.hpp"

namespace kestrum {

struct ShutdownLimits {
  std::chrono::nanoseconds outbound_links = std::chrono::seconds(60);
  // The listener login timeout, for both.
  std::chrono::nanoseconds listener_drain = std::chrono::seconds(30);
  std::chrono::nanoseconds channel_log_flush = std::chrono::seconds(30);
  // Guild sessions drain their writers, each peer's close last, within this.
  std::chrono::nanoseconds guild_sessions = std::chrono::seconds(30);
};

// A blocking job's outcome: its value, or the text of its failure.
template <class T>
using ShutdownJob = std::expected<T, std::string>;

struct ShutdownSteps {
  template <class T>
  using Step = std::function<boost::asio::awaitable<T>()>;
  template <class T>
  using LimitedStep = std::function<boost::asio::awaitable<T>(std::chrono::nanoseconds)>;

  Step<void> begin;
  Step<std::optional<std::string>> notify_links; // the error name, when it failed
  std::function<void()> stop_link_runtime;
  LimitedStep<void> stop_outbound_links;
  LimitedStep<void> stop_guild;
  LimitedStep<void> drain_listeners;
  Step<ShutdownJob<std::expected<void, SessionRegistryError>>> save_transfer_totals;
  Step<std::optional<std::string>> join_supervisor;  // the failure text
  Step<std::optional<std::string>> join_share_writer; // the share error id
  Step<ShutdownJob<void>> close_share_store;
  Step<ShutdownJob<void>> close_operation_store;
  std::function<int()> remove_share_temp; // the number of warnings
  LimitedStep<ShutdownJob<bool>> flush_channel_log;
};

[[nodiscard]] boost::asio::awaitable<std::expected<void, SessionRegistryError>>
run_ordered_shutdown(ShutdownSteps steps, ShutdownLimits limits);

} // namespace kestrum

#pragma once

// The operation log: the server's record of what happened (logins and logouts,
// searches, browses, transfers, address events, guild links, administration and audit
// actions, incidents), as sequenced, redacted JSON records handed to three sinks:
//   - "operations.jsonl" in the log directory (operation_log_file.hpp), the durable one;
//   - the operations store of this run (operation_store.hpp), paged by query_store;
//   - the live feed, for the administration log views (subscribe).
//
// `OperationLog` is a shared handle, started once by the service start: copies are
// cheap and record into the same log. Recorders hold it as an optional value and skip
// recording when they have none (the service runs without a log when no log directory
// is configured or the start failed). When the last copy goes, the store is closed and
// the file writer drains its queue and ends; the audit writer ends on its own.
//
// Recording is synchronous and short: it waits only for the log's one lock, under which
// the event gets the next sequence number (from 1, per run; the id's instance part is
// a random 64-bit number drawn at start) and is handed to the store, the file and the
// feed in that order, so every sink sees increasing sequences. No hand-off waits: the
// file queue holds at most min(capacity, 10000) events and a full one drops the event
// from the file only (`file_unhealthy`, `file_enqueue_dropped_events`); the store queue
// is unbounded; the feed (the smallest power of two not below the file queue's size)
// overwrites its oldest item. Any thread or task may record.
//
// Secrets: callers pass none; the event's `fields` are redacted (redaction.hpp) before
// any sink sees them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "async/broadcast_channel.hpp"
#include "json/json_value.hpp"
#include "observability/operation_event.hpp"
#include "observability/operation_event_kind.hpp"
#include "observability/operation_log_audit.hpp"
#include "observability/operation_log_file.hpp"
#include "observability/operation_log_start_error.hpp"
#include "observability/operation_store.hpp"
#include "persistence/activity/audit_events.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

// The most events a file or audit queue holds, whatever capacity the start asks for.
inline constexpr std::size_t kOperationQueueLimit = 10000;

enum class OperationLogError : std::uint8_t {
  LockBroken,        // an earlier recorder failed while holding the log's lock
  SequenceExhausted, // the run has used every sequence number
};
[[nodiscard]] std::string_view error_text(OperationLogError error) noexcept;

// What publishing one event did.
struct PublishReceipt {
  std::uint64_t instance_id = 0;
  std::uint64_t sequence = 0;
  std::uint64_t file_enqueue_dropped_events = 0;
  std::uint64_t file_worker_io_failures = 0;
  bool file_unhealthy = false;
  std::uint8_t audit_outcome = 0; // passed through from the caller (0: none)
};

// The counters of the unregistered-login wallop, kept by the login side, read by the
// health view.
struct WallopCounters {
  // Reported by the health view; stays 0, as the registry's recipient list never fails.
  std::atomic<std::uint64_t> registry_snapshot_failures{0};
  std::atomic<std::uint64_t> dispatches_degraded{0};
  std::atomic<std::uint64_t> attempted{0};
  std::atomic<std::uint64_t> enqueued{0};
  std::atomic<std::uint64_t> stale{0};
  std::atomic<std::uint64_t> full{0};
  std::atomic<std::uint64_t> closed{0};
};

// The health values as one reading.
struct OperationLogHealth {
  bool file_unhealthy = false;
  std::uint64_t file_enqueue_dropped_events = 0;
  std::uint64_t file_worker_io_failures = 0;
  std::uint64_t file_written_events = 0;
  bool operation_unhealthy = false;
  std::uint64_t operation_failures = 0;
};

// Why query_store has no page: 0 the lock is broken, 2 no store (none at start, gone,
// or closed).
struct OperationStoreUnavailable {
  std::uint8_t code = 2;
};

struct OperationLogState;

class OperationLog {
public:
  struct StartOptions {
    Database database;                  // the audit writer's connection is opened from it
    std::filesystem::path log_directory; // created with its parents
    std::size_t queue_capacity = kOperationQueueLimit; // > 0; at most 10000 is used
    std::optional<std::filesystem::path> store_directory; // none: no operations store
  };

  // Creates the log directory, starts the file writer and waits until it has opened
  // "operations.jsonl", opens the store (a store that cannot open is left out and
  // logged), and starts the audit writer. A failure stops what was started.
  [[nodiscard]] static std::expected<OperationLog, OperationLogStartError>
  start(StartOptions options);

  // Records one event of the catalogue (operation_event_kind.hpp), stamped with the
  // current time. On failure the caller writes its own
  // "KESTRUM_OPERATION_LOG_DEGRADED event=<key>" line and carries on.
  [[nodiscard]] std::expected<void, OperationLogError> record(OperationEventKind kind) const;

  // Records the "audit.recorded" event of an audited action. It writes no `audit_events`
  // row: callers that need one call insert_audit_event. False after writing
  // "KESTRUM_OPERATION_LOG_DEGRADED event=audit.recorded action=<action name>".
  [[nodiscard]] bool record_audit(std::string_view actor, AuditAction action,
                                  std::string_view target, AuditOutcome outcome,
                                  std::optional<bool> state) const;

  // Records "admin.action" for a notice `actor` caused. `mode_bit`, when given, must be
  // one user-mode bit with a token name; otherwise nothing is recorded and
  // "KESTRUM_OPERATION_LOG_DEGRADED event=admin.action reason=unknown-user-mode" is
  // written. A failed record writes "KESTRUM_OPERATION_LOG_DEGRADED event=admin.action".
  void record_admin_action(std::string_view actor, std::optional<std::uint64_t> mode_bit,
                           std::string notice, std::optional<JsonValue> display) const;

  // Sequences and hands on an event that is already redacted; `time` is when recording
  // began. `audit_outcome` is passed through into the receipt.
  [[nodiscard]] std::expected<PublishReceipt, OperationLogError>
  publish(OperationEvent event, std::chrono::system_clock::time_point time,
          std::uint8_t audit_outcome) const;

  // A receiver of the live feed from now on, woken on `executor`.
  [[nodiscard]] BroadcastSubscriber<PublishedEvent>
  subscribe(boost::asio::any_io_executor executor) const;
  // The same, ringing `bell` at every recorded event.
  [[nodiscard]] BroadcastSubscriber<PublishedEvent> subscribe_with(std::shared_ptr<WakeBell> bell) const;

  // A page of this run's stored events. Blocks: call it on the blocking-work pool.
  [[nodiscard]] std::expected<OperationStorePage, OperationStoreUnavailable>
  query_store(OperationStoreRead read) const;

  // Detaches the store (later events and reads no longer reach it) and waits for its
  // thread to write what is pending. A second call returns at once. Blocks.
  void close_store() const;

  // The ordered shutdown's end of the log: closes the store, then ends the file queue
  // and waits until every queued line is in the file. Later records reach only the live
  // feed (the file counts them as dropped). Blocks.
  void shut_down() const;

  [[nodiscard]] OperationLogHealth health() const;
  [[nodiscard]] std::uint64_t instance_id() const noexcept;
  [[nodiscard]] std::size_t queue_capacity() const noexcept;
  [[nodiscard]] std::size_t live_feed_capacity() const noexcept;
  // True when the log's lock is broken (taken and released at once).
  [[nodiscard]] bool inner_lock_broken() const;

  [[nodiscard]] const std::shared_ptr<AuditWriter>& audit_writer() const noexcept {
    return audit_writer_;
  }
  [[nodiscard]] WallopCounters& wallop_counters() const noexcept { return *wallop_counters_; }

private:
  OperationLog(std::shared_ptr<OperationLogState> state, std::shared_ptr<AuditWriter> audit,
               std::shared_ptr<WallopCounters> wallop)
      : state_(std::move(state)), audit_writer_(std::move(audit)),
        wallop_counters_(std::move(wallop)) {}

  // publish, with the fields taken from `fields_json` when given (already redacted text)
  // instead of `event.fields`.
  [[nodiscard]] std::expected<PublishReceipt, OperationLogError>
  publish_line(const OperationEvent& event, const std::string* fields_json,
               std::chrono::system_clock::time_point time, std::uint8_t audit_outcome) const;

  std::shared_ptr<OperationLogState> state_;
  std::shared_ptr<AuditWriter> audit_writer_;
  std::shared_ptr<WallopCounters> wallop_counters_;
};

// The recorder through which a service without a handle of its own records into `log`.
[[nodiscard]] OperationEventRecorder operation_event_recorder(OperationLog log);

} // namespace kestrum

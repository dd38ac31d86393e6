#pragma once

// The operation log's audit writer: one thread ("kst-oplog-audit") with one connection
// to the main database, kept for its whole life (busy timeout 500 ms), that inserts the
// `audit_events` rows of refused unregistered logins. Requests come through a bounded
// queue that never makes the requester wait; each answer goes back on a one-shot reply
// as an outcome code:
//   1 written, 2 queue full, 3 writer gone, 4 no reply within the wait, 5 reply dropped,
//   6 database busy or locked, 7 constraint violated, 8 any other failure.
// The writer produces 1, 6, 7 and 8; the requester 2 to 5. Both sides count every code
// in `AuditWriterStats`. The writer ends when every sender of its queue is gone.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "async/one_shot.hpp"
#include "observability/operation_log_start_error.hpp"
#include "observability/operation_queue.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

// One `audit_events` row; the texts are final (time in the log's format, details
// redacted JSON).
struct AuditWriteRequest {
  std::string occurred_at;
  std::string actor;
  std::string action;
  std::string target;
  std::string outcome;
  std::string details_json;
};

enum class AuditWriteOutcome : std::uint8_t {
  Written = 1,
  QueueFull = 2,
  WriterGone = 3,
  TimedOut = 4,
  ReplyDropped = 5,
  Busy = 6,
  Constraint = 7,
  Failed = 8,
};

struct AuditWriterStats {
  std::array<std::atomic<std::uint64_t>, 9> requester{}; // by outcome code
  std::array<std::atomic<std::uint64_t>, 9> writer{};    // by outcome code
};

struct AuditWriteJob {
  AuditWriteRequest request;
  OneShotSender<AuditWriteOutcome> reply;
};

class AuditWriter {
public:
  // Starts the thread over a connection of `database` and waits for it to report.
  [[nodiscard]] static std::expected<std::shared_ptr<AuditWriter>, AuditWriterStartError>
  start(const Database& database, std::size_t capacity);

  AuditWriter(const AuditWriter&) = delete;
  AuditWriter& operator=(const AuditWriter&) = delete;
  // Closes the queue; the thread finishes what is queued on its own, unwaited.
  ~AuditWriter();

  // Offers a job without waiting: QueueFull or WriterGone when refused (the job's reply
  // is then dropped unsent).
  [[nodiscard]] std::optional<AuditWriteOutcome> offer(AuditWriteJob job);

  [[nodiscard]] AuditWriterStats& stats() const noexcept { return *stats_; }
  // Ends the thread now (tests of a stopped writer).
  void stop();

private:
  AuditWriter(OperationQueueSender<AuditWriteJob> sender, std::shared_ptr<AuditWriterStats> stats)
      : sender_(std::move(sender)), stats_(std::move(stats)) {}

  std::mutex mutex_; // guards sender_ against stop()
  OperationQueueSender<AuditWriteJob> sender_;
  std::shared_ptr<AuditWriterStats> stats_;
};

} // namespace kestrum

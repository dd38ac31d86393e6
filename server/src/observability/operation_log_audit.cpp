/*
 * Runs a detached thread that takes audit rows from a bounded queue, inserts them one at a time
 * and answers each requester with an outcome code. Start returns a writer only after the thread
 * has reported an open connection. The thread shares the counters with the writer object and can
 * therefore outlive it.
 */
#include "observability/operation_log_audit.hpp"

#include <sqlite3.h>

#include <future>
#include <thread>

#include "async/thread_name.hpp"
#include "persistence/activity/audit_events.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

namespace {

AuditWriteOutcome outcome_of(const SqliteError& error) noexcept {
  if (error.kind != SqliteError::Kind::Sqlite) {
    return AuditWriteOutcome::Failed;
  }
  // The low byte of an extended SQLite code is its primary code: SQLITE_CONSTRAINT_UNIQUE, 2067,
  // gives 19, which is SQLITE_CONSTRAINT.
  switch (error.code & 0xFF) {
  case SQLITE_BUSY:
  case SQLITE_LOCKED:
    return AuditWriteOutcome::Busy;
  case SQLITE_CONSTRAINT:
    return AuditWriteOutcome::Constraint;
  default:
    return AuditWriteOutcome::Failed;
  }
}

AuditWriteOutcome insert_row(Connection& connection, const AuditWriteRequest& request) {
  const auto inserted =
      insert_audit_row(connection, request.occurred_at, request.actor, request.action,
                       request.target, request.outcome, request.details_json);
  return inserted ? AuditWriteOutcome::Written : outcome_of(inserted.error());
}

void run_audit_writer(Connection connection, OperationQueueReceiver<AuditWriteJob> receiver,
                      std::shared_ptr<AuditWriterStats> stats) {
  while (std::optional<AuditWriteJob> job = receiver.receive()) {
    const AuditWriteOutcome outcome = insert_row(connection, job->request);
    // The codes run from 1 to 8 and index an array of 9, so slot 0 stays unused. Counting comes
    // before the reply, so a requester holding an answer finds it already counted.
    stats->writer[static_cast<std::size_t>(outcome)].fetch_add(1);
    // A requester that stopped waiting (its time limit passed) drops the answer.
    (void)job->reply.send(outcome);
  }
}

} // namespace

std::expected<std::shared_ptr<AuditWriter>, AuditWriterStartError>
AuditWriter::start(const Database& database, std::size_t capacity) {
  auto [sender, receiver] = make_operation_queue<AuditWriteJob>(capacity == 0 ? 1 : capacity);
  auto stats = std::make_shared<AuditWriterStats>();
  std::promise<std::optional<AccountStoreError>> ready;
  std::future<std::optional<AccountStoreError>> reported = ready.get_future();
  try {
    // The thread gets its own copy of `database` and its own share of `stats`, as it may still run
    // after this call and after the writer object is gone.
    std::thread([database, receiver = std::move(receiver), stats,
                 ready = std::move(ready)]() mutable {
      set_current_thread_name("kst-oplog-audit");
      auto connection = database.open_connection();
      if (!connection) {
        ready.set_value(connection.error());
        return;
      }
      (void)connection->set_busy_timeout(500);
      ready.set_value(std::nullopt);
      // An exception leaving a thread's function would end the whole process, so it stops here and
      // costs only this writer.
      try {
        run_audit_writer(std::move(*connection), std::move(receiver), std::move(stats));
      } catch (...) {
        // The queue's receiver goes with this frame; requesters then see the writer gone.
      }
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(AuditWriterStartError{AuditWriterStartError::Kind::ThreadStart, {}});
  }
  std::optional<AccountStoreError> failed;
  try {
    // Blocks until the thread has reported; an empty value means that the connection is open.
    failed = reported.get();
  } catch (const std::future_error&) {
    return std::unexpected(AuditWriterStartError{AuditWriterStartError::Kind::Stopped, {}});
  }
  if (failed) {
    return std::unexpected(AuditWriterStartError{AuditWriterStartError::Kind::Storage, *failed});
  }
  return std::shared_ptr<AuditWriter>(new AuditWriter(std::move(sender), std::move(stats)));
}

AuditWriter::~AuditWriter() = default;

std::optional<AuditWriteOutcome> AuditWriter::offer(AuditWriteJob job) {
  const std::lock_guard lock(mutex_);
  switch (sender_.try_send(job)) {
  case QueueSend::Accepted:
    // Empty means only that the job was queued. Its result comes later through the job's reply.
    return std::nullopt;
  case QueueSend::Full:
    return AuditWriteOutcome::QueueFull;
  case QueueSend::Closed:
    break;
  }
  return AuditWriteOutcome::WriterGone;
}

void AuditWriter::stop() {
  // Keeps the reset from running in the middle of an offer on another thread.
  const std::lock_guard lock(mutex_);
  sender_.reset();
}

} // namespace kestrum

#include "shares/writer/share_writer.hpp"

#include <vector>

#include <sqlite3.h>

#include "shares/writer/share_writer_batch.hpp"
#include "shares/writer/share_writer_scheduler.hpp"

namespace kestrum {

// Makes the interrupt handle point at the writer connection for the guard's life.
class ShareWriterConnectionGuard {
public:
  ShareWriterConnectionGuard(ShareWriterInterrupt& interrupt, sqlite3* connection) noexcept
      : interrupt_(interrupt) {
    const std::lock_guard lock(interrupt_.mutex_);
    interrupt_.connection_ = connection;
  }
  ShareWriterConnectionGuard(const ShareWriterConnectionGuard&) = delete;
  ShareWriterConnectionGuard& operator=(const ShareWriterConnectionGuard&) = delete;
  ~ShareWriterConnectionGuard() {
    const std::lock_guard lock(interrupt_.mutex_);
    interrupt_.connection_ = nullptr;
  }

private:
  ShareWriterInterrupt& interrupt_;
};

void ShareWriterInterrupt::interrupt() noexcept {
  const std::lock_guard lock(mutex_);
  if (connection_ != nullptr) {
    sqlite3_interrupt(connection_);
  }
}

namespace {

using Reply = ShareWriterReply;

ShareWriterOutcome writer_loop(ShareWriterParams& params, ShareConnection& connection,
                               ShareWriterHealth& health) {
  const std::atomic<bool>& shutdown = *params.shared.shutdown;
  const ShareSessionTable& sessions = *params.shared.sessions;
  ShareNoticeMarks marks;
  ShareWriterScheduler scheduler;
  ShareBatchContext context{connection,
                            health,
                            *params.shared.preview,
                            *params.shared.mutations,
                            marks,
                            params.observer.get(),
                            params.clock};
  for (;;) {
    if (shutdown.load()) {
      return {};
    }
    if (const auto failure = health.failure()) {
      return std::unexpected(ShareError(share_check_failure("writer-unhealthy", *failure)));
    }
    if (scheduler.idle()) {
      // Rounds that had others waiting behind them may have left rows out of the word
      // index; they become searchable before the writer waits for more.
      if (context.words.has_backlog()) {
        if (auto indexed = apply_share_batch(context, {}, ShareIndexTiming::WithRound); !indexed) {
          if (shutdown.load()) {
            return {};
          }
          health.mark_unhealthy(indexed.error().failure_class);
          return std::unexpected(ShareError(indexed.error()));
        }
        continue;
      }
      if (std::optional<ShareWriterRequest> held = scheduler.take_held()) {
        if (std::holds_alternative<share_command::Shutdown>(held->command)) {
          answer_share_writer_request(*held, Reply{Reply::Kind::Applied, {}});
          return {};
        }
        continue;
      }
      std::optional<ShareWriterRequest> next = params.queue.pop();
      if (!next) {
        return {};
      }
      scheduler.place(std::move(*next));
    }
    while (!scheduler.has_held()) {
      std::optional<ShareWriterRequest> waiting = params.queue.try_pop();
      if (!waiting) {
        break;
      }
      scheduler.place(std::move(*waiting));
    }

    std::vector<ShareWriterRequest> formed = scheduler.form_round(params.round_budget, sessions);
    std::vector<ShareWriterRequest> round;
    round.reserve(formed.size());
    for (ShareWriterRequest& request : formed) {
      // The table may have changed since the request was taken.
      if (!answer_if_stale(request, sessions)) {
        round.push_back(std::move(request));
      }
    }
    if (round.empty()) {
      continue;
    }
    if (shutdown.load()) {
      return {};
    }

    // Nothing waits behind this round: its files are searchable once it commits.
    const ShareIndexTiming timing =
        scheduler.idle() ? ShareIndexTiming::WithRound : ShareIndexTiming::MayWait;
    auto outcomes = apply_share_batch(context, round, timing);
    if (!outcomes) {
      if (shutdown.load()) {
        return {};
      }
      const ShareStepFailure failure = outcomes.error();
      health.mark_unhealthy(failure.failure_class);
      for (ShareWriterRequest& request : round) {
        answer_share_writer_request(request, Reply{Reply::Kind::Failed, failure});
      }
      return std::unexpected(ShareError(failure));
    }
    for (std::size_t index = 0; index < round.size() && index < outcomes->size(); ++index) {
      ShareWriterRequest& request = round[index];
      ShareRequestOutcome& outcome = (*outcomes)[index];
      if (outcome.continuation) {
        scheduler.place(
            ShareWriterRequest{std::move(request.reply), std::move(*outcome.continuation)});
      } else {
        answer_share_writer_request(request, Reply{Reply::Kind::Applied, {}});
      }
    }
  }
}

} // namespace

ShareWriterOutcome run_share_writer(ShareWriterParams params) {
  ShareWriterHealth& health = *params.shared.health;
  try {
    auto connection = params.storage.writer();
    if (!connection) {
      const ShareError& error = connection.error();
      const bool storage = error.kind == ShareError::Kind::Storage;
      const ShareStepFailure failure{storage ? error.step : std::string_view("open-writer"),
                                     storage ? error.failure_class : ShareStorageFailureClass::Io};
      health.mark_unhealthy(failure.failure_class);
      if (params.report) {
        (void)params.report->send(ShareWriterStartReport(failure));
      }
      return std::unexpected(error);
    }
    if (params.connection_hook) {
      params.connection_hook(*connection);
    }
    auto interrupt = std::make_shared<ShareWriterInterrupt>();
    const ShareWriterConnectionGuard attached(*interrupt, connection->connection().native_handle());
    if (params.report) {
      (void)params.report->send(ShareWriterStartReport(ShareWriterReady{interrupt}));
      params.report.reset();
    }
    return writer_loop(params, *connection, health);
  } catch (...) {
    health.mark_unhealthy(ShareStorageFailureClass::WriterStopped);
    throw;
  }
}

} // namespace kestrum

#pragma once

// The share writer: the one task that writes the share catalogue. It holds the
// catalogue's writer connection, takes ShareWriterRequests from its queue
// (share_writer_queue.hpp), sorts them (share_writer_scheduler.hpp), applies them in
// rounds of bounded weight, one transaction each (share_writer_batch.hpp), and answers
// every request after its round, or queues the request's continuation in its place.
//
// run_share_writer blocks its thread for its whole life (it waits for requests and runs
// SQL), so it runs on the blocking-work pool (share_catalogue.hpp starts it there):
//   start  opens the writer connection (ShareStorage::writer). Failing, it marks the
//          health with the failure's class (io when the failure has none), reports
//          Failed with the failing step ("open-writer" when the failure names none), and
//          ends with the failure. Otherwise it reports Ready with the connection's
//          interrupt handle.
//   a pass ends the writer with Ok when the shutdown flag is set, and with
//          "writer-unhealthy" when the health is no longer 7. With nothing queued it
//          first indexes a word index backlog in a round of its own (failing like a round
//          of no request), then takes the held Shutdown (answered Applied; the writer
//          ends Ok) or waits for the next request (none: every sender is gone, Ok). It
//          then takes every request already waiting, stopping at a Shutdown (later
//          requests are never taken), forms a round, answers the requests whose session
//          went stale meanwhile, and, unless the shutdown flag was set meanwhile (Ok; the
//          round dropped unanswered), applies the round; a round that leaves requests
//          waiting may leave its new rows to a later round's index step
//          (share_word_index.hpp), one that leaves none indexes them before its commit.
//   after  a round applied: each request is answered Applied or replaced by its
//          continuation, which takes over its reply (so the sender hears once the last
//          link of the chain is done). A failed round: with the shutdown flag set (a stop
//          interrupted a statement) the writer ends Ok and marks nothing; otherwise it
//          marks the health with the round's class, answers every request of the round
//          Failed with that class and step, and ends with the failure.
//   end    the writer's marks, its waiting requests (dropped unanswered) and its
//          connection go, in that order; the queue's receiver goes last, which closes
//          the queue for every sender. There is no restart.
// An exception escaping the writer marks the health with writer-stopped (4) first.
//
// ShareWriterInterrupt lets the stopping task cancel the statement the writer is
// running, from any thread, for as long as the writer's connection is open.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "async/one_shot.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/catalogue/share_storage.hpp"
#include "shares/writer/share_batch_state.hpp"
#include "shares/writer/share_observer.hpp"
#include "shares/writer/share_publication_counters.hpp"
#include "shares/writer/share_session_table.hpp"
#include "shares/writer/share_writer_health.hpp"
#include "shares/writer/share_writer_queue.hpp"

struct sqlite3;

namespace kestrum {

class ShareWriterInterrupt {
public:
  // Interrupts the running statement of the writer connection; nothing once it closed.
  void interrupt() noexcept;

private:
  friend class ShareWriterConnectionGuard;
  std::mutex mutex_;
  sqlite3* connection_ = nullptr;
};

// g++ 12 reports the handle of a ready answer that a one-shot receiver drops unread as
// maybe unset.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
struct ShareWriterReady {
  std::shared_ptr<ShareWriterInterrupt> interrupt;
};
#pragma GCC diagnostic pop
// The writer found the session it was started for stale (a later run owns the catalogue).
struct ShareWriterStaleSession {};
// Sent once by the writer before it serves requests: ready, the failed opening step, or
// a stale session.
using ShareWriterStartReport = std::variant<ShareWriterReady, ShareStepFailure, ShareWriterStaleSession>;

// The values the writer shares with the share runtime, made by the starter.
struct ShareWriterShared {
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ShareSessionTable> sessions = std::make_shared<ShareSessionTable>();
  std::shared_ptr<SharePreviewRowCounter> preview = std::make_shared<SharePreviewRowCounter>();
  std::shared_ptr<ShareMutationSequence> mutations = std::make_shared<ShareMutationSequence>();
  std::shared_ptr<ShareWriterHealth> health; // linked to the catalogue's health
};

inline constexpr std::uint64_t kShareRoundBudget = 1000;

struct ShareWriterParams {
  ShareStorage storage;
  ShareWriterShared shared;
  std::shared_ptr<ShareObserver> observer; // null: nobody is told
  std::uint64_t round_budget = kShareRoundBudget;
  ShareWriterReceiver queue;
  std::optional<OneShotSender<ShareWriterStartReport>> report;
  ShareMillisClock clock = unix_millis_now;
  // Called on the writer thread with the opened writer connection before the report:
  // where tests install pragmas or handlers that inject faults. The service sets none.
  std::function<void(ShareConnection&)> connection_hook;
};

// Ok, or the failure that ended the writer (see above).
using ShareWriterOutcome = std::expected<void, ShareError>;

[[nodiscard]] ShareWriterOutcome run_share_writer(ShareWriterParams params);

} // namespace kestrum

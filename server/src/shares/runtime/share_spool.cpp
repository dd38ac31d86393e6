/*
 * Collects a session's share operations in memory and writes them in batches, one write at a time.
 * Operations land in a pending list; a quiet period, an explicit flush or a full backlog calls
 * kick, which moves the whole list into a task that runs admission, stores the new counts and
 * sends the entries on. Writes are numbered, and waiters compare the published submitted and
 * completed numbers to learn when theirs is over. One mutex guards the list, counts and flags; a
 * release closes the spool and gives its admitted files back.
 */
#include "shares/runtime/share_spool.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/diagnostic_line.hpp"
#include "shares/runtime/share_spool_write.hpp"

namespace kestrum {
namespace {

using SpoolLock = std::unique_lock<std::mutex>;

// Flattens a request into the entries the pending list holds. One request yields entries of one
// kind, so a clear can be recognised by the first entry alone; an AddMany without entries yields
// an empty list, which the caller treats as done.
SpoolEntries operations_of(ShareSpoolRequest request) {
  SpoolEntries operations;
  std::visit(
      [&](auto& form) {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, ShareSpoolRequest::AddOne>) {
          operations.emplace_back(std::move(form.entry));
        } else if constexpr (std::is_same_v<Form, ShareSpoolRequest::AddMany>) {
          operations.reserve(form.entries.size());
          for (SpoolAddEntry& entry : form.entries) {
            entry.counted = form.counted;
            operations.emplace_back(std::move(entry));
          }
        } else if constexpr (std::is_same_v<Form, ShareSpoolRequest::Remove>) {
          operations.emplace_back(SpoolRemoveEntry{std::move(form.file_name)});
        } else {
          operations.emplace_back(SpoolClearEntry{});
        }
      },
      request.request);
  return operations;
}

// A stale session is the ordinary outcome when the spool is released during a write, so it is
// neither logged nor kept as the status error.
bool is_logged_failure(const std::expected<void, ShareError>& outcome) noexcept {
  return !outcome && outcome.error().kind != ShareError::Kind::SessionStale;
}

// new - old as a signed 64-bit count; none when it does not fit.
std::optional<std::int64_t> signed_change(std::uint64_t before, std::uint64_t after) noexcept {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (after >= before) {
    const std::uint64_t up = after - before;
    return up > kLargest ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(up));
  }
  // The negative side reaches one further than the positive: a drop of exactly 2^63 is the
  // smallest int64 and is returned as such, since its positive form does not fit. Going from 10 to
  // 7 gives -3.
  const std::uint64_t down = before - after;
  if (down > kLargest + 1) {
    return std::nullopt;
  }
  return down == kLargest + 1 ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(down);
}

// The admission pass and the submissions of one write.
boost::asio::awaitable<std::expected<void, ShareError>>
write_spooled(std::shared_ptr<ShareSpool> spool, SpoolEntries taken) {
  const ShareRuntimeHandle& runtime = spool->runtime();
  const ShareSessionCounts before = spool->counts();
  struct Admitted {
    std::expected<SpoolAdmission, ShareError> admission;
    SpoolEntries operations;
  };
  // Owns what it works on, because it may run on a pool thread while the coroutine is suspended.
  // The operations are lent to the admission by reference and come back with its result.
  auto admit = [storage = runtime.storage, session = spool->session(),
                operations = std::move(taken), caps = runtime.caps.read(), before,
                admitted = runtime.admitted_files]() mutable {
    auto admission = admit_spool_operations(storage, session, operations, caps, before, *admitted);
    return Admitted{std::move(admission), std::move(operations)};
  };
  std::expected<Admitted, ShareError> ran = std::unexpected(ShareError());
  if (runtime.pool != nullptr) {
    ran = co_await run_share_blocking(*runtime.pool, std::move(admit));
  } else {
    ran = admit();
  }
  if (!ran) {
    co_return std::unexpected(ran.error());
  }
  if (!ran->admission) {
    co_return std::unexpected(ran->admission.error());
  }
  SpoolAdmission& admission = *ran->admission;
  if (!spool->store_admitted_counts(before, admission.counts)) {
    co_return std::unexpected(ShareError(ShareError::Kind::SessionStale));
  }
  const std::optional<std::int64_t> files = signed_change(before.files, admission.counts.files);
  const std::optional<std::int64_t> bytes = signed_change(before.bytes, admission.counts.bytes);
  if (!files || !bytes) {
    co_return std::unexpected(ShareError(share_check_failure("convert-spool-count")));
  }
  auto entries = std::make_shared<const SpoolEntries>(std::move(ran->operations));
  ShareRuntimeHandle writer_runtime = runtime;
  SessionHandle session = spool->session();
  ShareOwnerKey owner = spool->owner();
  std::vector<ShareNotAddedItem> refusals = std::move(admission.refusals);
  const ShareCountDelta delta{*files, *bytes};
  co_return co_await send_spool_write(std::move(writer_runtime), session, std::move(owner),
                                      spool->chunk_size(), std::move(refusals), delta,
                                      std::move(entries));
}

// The spool writer task: one write, then its end.
boost::asio::awaitable<void> run_spool_write(std::shared_ptr<ShareSpool> spool, SpoolEntries taken,
                                             std::vector<ShareSpoolBatchGuard> guards,
                                             std::uint64_t sequence) {
  // Completion is published before the in-flight state is cleared, so the next write cannot start
  // until this one's number and error are visible. The guards go last, which keeps the batch count
  // raised until the write is over, failed or not.
  const std::expected<void, ShareError> outcome = co_await write_spooled(spool, std::move(taken));
  update_spool_status(*spool, outcome, sequence);
  finish_spool_write(spool, outcome);
  guards.clear(); // the batches are written
}

} // namespace

// ---- Batch counts and guards -----------------------------------------------------------

ShareSpoolBatchGuard::ShareSpoolBatchGuard(std::shared_ptr<ShareSpoolBatchCount> count,
                                           ShareBatchHold hold)
    : count_(std::move(count)), hold_(std::move(hold)) {}

ShareSpoolBatchGuard& ShareSpoolBatchGuard::operator=(ShareSpoolBatchGuard&& other) noexcept {
  if (this != &other) {
    release();
    count_ = std::move(other.count_);
    hold_ = std::move(other.hold_);
  }
  return *this;
}

void ShareSpoolBatchGuard::release() noexcept {
  hold_.release();
  // Moving the pointer out leaves it null, so a second release lowers nothing and a raise is
  // matched once.
  if (auto count = std::move(count_)) {
    count->lower();
  }
}

ShareSpoolBatchGuard make_share_batch_guard(const ShareSpool& spool, ShareBatchHold hold) {
  spool.batches()->raise();
  return ShareSpoolBatchGuard(spool.batches(), std::move(hold));
}

// ---- The spool ---------------------------------------------------------------------------

ShareSpool::ShareSpool(ShareRuntimeHandle runtime, ShareOwnerKey owner, SessionHandle session,
                       Settings settings)
    : runtime_(std::move(runtime)), owner_(std::move(owner)), session_(session),
      settings_(settings) {
  settings_.chunk_size = std::max<std::size_t>(settings_.chunk_size, 1);
}

ShareSessionCounts ShareSpool::counts() const {
  const std::lock_guard lock(mutex_);
  return counts_;
}

std::size_t ShareSpool::unwritten() const {
  const std::lock_guard lock(mutex_);
  return pending_.size() + in_flight_;
}

bool ShareSpool::holds_claim_result() const {
  const std::lock_guard lock(mutex_);
  return claim_recorded_;
}

bool ShareSpool::store_admitted_counts(const ShareSessionCounts& before,
                                       const ShareSessionCounts& after) {
  const std::lock_guard lock(mutex_);
  if (!closed_) {
    counts_ = after;
    return true;
  }
  // The spool was released during admission and has already given back the count it had before, so
  // only this admission's own change is undone. From 10 to 14 the release returned 10 and 4 more
  // go back; from 10 to 7 the release returned 3 too many, so 3 are added again.
  if (after.files > before.files) {
    share_saturating_release(*runtime_.admitted_files, after.files - before.files);
  } else {
    runtime_.admitted_files->fetch_add(before.files - after.files);
  }
  return false;
}

void ShareSpool::set_status(const Lock&, ShareSpoolStatus status) {
  (void)status_.set_if_changed(status);
}

// Starts a write of everything pending; the caller holds the mutex. With a write in flight it only
// sets flush_again_, and finish_spool_write then kicks for what has gathered since. An empty list
// still clears the pending status, which waiters look at.
void ShareSpool::kick(const Lock& lock) {
  if (write_in_flight_) {
    flush_again_ = true;
    return;
  }
  flush_again_ = false;
  ShareSpoolStatus status = status_.get();
  if (pending_.empty()) {
    status.pending = false;
    set_status(lock, status);
    return;
  }
  SpoolEntries taken = std::exchange(pending_, {});
  std::vector<ShareSpoolBatchGuard> guards = std::exchange(pending_guards_, {});
  write_in_flight_ = true;
  in_flight_ = taken.size();
  status.submitted += 1;
  status.pending = false;
  status.writing = true;
  set_status(lock, status);
  const std::uint64_t sequence = status.submitted;
  auto make_write = [spool = shared_from_this(), taken = std::move(taken),
                     guards = std::move(guards),
                     sequence](boost::asio::any_io_executor) mutable {
    return run_spool_write(std::move(spool), std::move(taken), std::move(guards), sequence);
  };
  // No task will finish this write, so its number is completed here with an error; otherwise those
  // waiting for it would not wake. An earlier error is kept.
  if (!spawn_share_task(runtime_, "share-spool-write", std::move(make_write))) {
    // The runtime is shutting down: the write is over before it began.
    write_in_flight_ = false;
    in_flight_ = 0;
    status.completed = std::max(status.completed, sequence);
    status.writing = false;
    if (!status.last_error) {
      status.last_error = share_error_id(ShareError(ShareError::Kind::WriterTaskFailed));
    }
    set_status(lock, status);
  }
}

void ShareSpool::arm_timer(const Lock&) {
  timer_armed_ = true;
  auto make_timer = [spool = shared_from_this()](boost::asio::any_io_executor) mutable {
    return spool->run_flush_timer();
  };
  if (!spawn_share_task(runtime_, "share-spool-flush-timer", std::move(make_timer))) {
    timer_armed_ = false;
  }
}

// Sleeps until no operation has come for flush_delay, then kicks once and ends. With a delay of
// 200 ms, operations at 0 and 150 wake it at 200, where the quiet time now runs to 350, so it
// sleeps again. One timer thus serves a whole burst.
boost::asio::awaitable<void> ShareSpool::run_flush_timer() {
  // Holds the spool for as long as it sleeps.
  const std::shared_ptr<ShareSpool> self = shared_from_this();
  for (;;) {
    ShareClock::time_point deadline;
    {
      const std::lock_guard lock(mutex_);
      deadline = last_spooled_ + std::chrono::duration_cast<ShareClock::time_point::duration>(
                                     settings_.flush_delay);
    }
    co_await runtime_.clock->sleep_until(deadline);
    Lock lock(mutex_);
    const auto quiet_until =
        last_spooled_ +
        std::chrono::duration_cast<ShareClock::time_point::duration>(settings_.flush_delay);
    if (runtime_.clock->now() < quiet_until) {
      continue; // newer operations moved the deadline
    }
    timer_armed_ = false;
    // While automatic flushing is paused the timer ends without writing; resume_spool_auto_flush
    // kicks, so what is pending is not left behind.
    if (auto_flush_.get()) {
      kick(lock);
    }
    co_return;
  }
}

// ---- Operations ------------------------------------------------------------------------

boost::asio::awaitable<std::expected<void, ShareError>>
spool_share_operations(std::shared_ptr<ShareSpool> spool, ShareSpoolRequest request,
                       std::optional<ShareSpoolBatchGuard> guard) {
  if (auto checked = check_share_submission(spool->runtime_, spool->session_); !checked) {
    co_return std::unexpected(checked.error());
  }
  SpoolEntries operations = operations_of(std::move(request));
  if (operations.empty()) {
    co_return std::expected<void, ShareError>();
  }
  std::optional<std::uint64_t> backlog_target;
  {
    ShareSpool::Lock lock(spool->mutex_);
    if (spool->closed_) {
      co_return std::unexpected(ShareError(ShareError::Kind::SessionStale));
    }
    // A clear overrides the operations waiting before it, so they are dropped unwritten; the clear
    // itself is still queued, because earlier writes may already have gone out.
    if (std::holds_alternative<SpoolClearEntry>(operations.front())) {
      spool->pending_.clear();
    }
    for (SpoolOperation& operation : operations) {
      spool->pending_.push_back(std::move(operation));
    }
    ShareSpoolStatus status = spool->status_.get();
    status.pending = true;
    spool->set_status(lock, status);
    if (guard) {
      // The hold ends once the operations are queued, while the guard stays with them and keeps
      // the batch counted until their write is over.
      guard->release_hold();
      spool->pending_guards_.push_back(std::move(*guard));
    }
    spool->last_spooled_ = spool->runtime_.clock->now();
    // No timer is armed during a write: finish_spool_write arms one, or kicks, if anything is
    // pending by then.
    if (!spool->timer_armed_ && !spool->write_in_flight_) {
      spool->arm_timer(lock);
    }
    // Over the limit the caller is slowed down. With a limit of 100, write 3 carrying 60 entries
    // and 41 pending, the kick can only ask for another round, so the target is write 4; with no
    // write running the kick takes the list itself and the target is that write's number.
    if (spool->pending_.size() + spool->in_flight_ > spool->settings_.backlog_limit) {
      spool->kick(lock);
      const std::uint64_t submitted = spool->status_.get().submitted;
      backlog_target = spool->pending_.empty() ? submitted : submitted + 1;
    }
  }
  if (backlog_target) {
    // Until the write that takes these operations is done (or the spool is released).
    auto subscription = spool->status_.subscribe(co_await boost::asio::this_coro::executor);
    for (;;) {
      const ShareSpoolStatus status = subscription.current();
      if (status.completed >= *backlog_target || (status.closed && !status.writing)) {
        break;
      }
      const bool alive = co_await subscription.changed();
      if (!alive) {
        break;
      }
    }
  }
  co_return std::expected<void, ShareError>();
}

// Queues the items behind earlier operations with an answer slot shared by the entry and the
// caller. The backlog limit is not applied here and nothing is awaited.
std::expected<SharedAnswerSlot<ShareRootUpdateAnswer>, ShareError>
spool_root_attach(const std::shared_ptr<ShareSpool>& spool, std::vector<ShareRootItem> items) {
  if (auto checked = check_share_submission(spool->runtime_, spool->session_); !checked) {
    return std::unexpected(checked.error());
  }
  ShareSpool::Lock lock(spool->mutex_);
  if (spool->closed_) {
    return std::unexpected(ShareError(ShareError::Kind::SessionStale));
  }
  auto answer = make_share_answer_slot<ShareRootUpdateAnswer>();
  spool->pending_.emplace_back(SpoolAttachRootsEntry{std::move(items), answer});
  spool->last_spooled_ = spool->runtime_.clock->now();
  if (!spool->timer_armed_ && !spool->write_in_flight_) {
    spool->arm_timer(lock);
  }
  return answer;
}

void flush_spool(const std::shared_ptr<ShareSpool>& spool) {
  if (!spool) {
    return;
  }
  ShareSpool::Lock lock(spool->mutex_);
  spool->kick(lock);
}

// Kicks and returns the write number that covers the operations spooled so far, for use with
// wait_spool_flushed. After write 4, a kick that starts a write gives 5; if 5 is still running and
// more is pending, the answer is 6.
std::uint64_t spool_flush_target(const std::shared_ptr<ShareSpool>& spool) {
  ShareSpool::Lock lock(spool->mutex_);
  spool->kick(lock);
  const std::uint64_t submitted = spool->status_.get().submitted;
  return spool->pending_.empty() ? submitted : submitted + 1;
}

ShareSpoolPause& ShareSpoolPause::operator=(ShareSpoolPause&& other) noexcept {
  if (this != &other) {
    if (spool_) {
      resume_spool_auto_flush(spool_);
    }
    spool_ = std::move(other.spool_);
  }
  return *this;
}

ShareSpoolPause::~ShareSpoolPause() {
  if (spool_) {
    resume_spool_auto_flush(spool_);
  }
}

// Holds back only the kick of the flush timer; an explicit flush or a full backlog still starts a
// write.
ShareSpoolPause pause_spool_auto_flush(const std::shared_ptr<ShareSpool>& spool) {
  {
    const std::lock_guard lock(spool->mutex_);
    spool->auto_flush_.set(false);
  }
  return ShareSpoolPause(spool);
}

void resume_spool_auto_flush(const std::shared_ptr<ShareSpool>& spool) {
  ShareSpool::Lock lock(spool->mutex_);
  spool->auto_flush_.set(true);
  spool->kick(lock);
}

boost::asio::awaitable<std::optional<std::string_view>>
wait_spool_flushed(std::shared_ptr<ShareSpool> spool, std::uint64_t target) {
  if (!spool) {
    co_return std::nullopt;
  }
  auto subscription = spool->status_.subscribe(co_await boost::asio::this_coro::executor);
  for (;;) {
    const ShareSpoolStatus status = subscription.current();
    // The error is looked at before the number and is not cleared by a later success, so a failure
    // of an earlier write also ends this wait with an error.
    if (status.last_error) {
      co_return status.last_error;
    }
    if (status.completed >= target) {
      co_return std::nullopt;
    }
    if (status.closed && !status.writing) {
      co_return std::string_view("share-spool-closed");
    }
    const bool alive = co_await subscription.changed();
    if (!alive) {
      co_return std::string_view("share-spool-closed");
    }
  }
}

boost::asio::awaitable<std::optional<std::string_view>>
wait_spool_settled(std::shared_ptr<ShareSpool> spool) {
  if (!spool) {
    co_return std::nullopt;
  }
  auto subscription = spool->status_.subscribe(co_await boost::asio::this_coro::executor);
  bool flushed = false;
  for (;;) {
    const ShareSpoolStatus status = subscription.current();
    // All numbered writes are over. Operations still pending get one flush, after which the status
    // is read again at once because the kick may have changed it. If a write is still marked as
    // writing, the wait ends without covering the pending ones.
    if (status.completed >= status.submitted) {
      if (!status.pending || status.writing) {
        co_return status.last_error;
      }
      if (!flushed) {
        flushed = true;
        flush_spool(spool);
        continue;
      }
    }
    const bool alive = co_await subscription.changed();
    if (!alive) {
      co_return std::nullopt;
    }
  }
}

ShareClaimCounts read_spool_claim_result(const ShareSpool& spool) {
  const std::lock_guard lock(spool.mutex_);
  return ShareClaimCounts{spool.counts_.files, spool.counts_.bytes};
}

// Replaces the counts with those of a claim. If the spool closed first, its release has already
// run and cannot return the claimed files, so they are taken off the shared total here.
void record_spool_claim_result(ShareSpool& spool, ShareSessionCounts counts) {
  const std::lock_guard lock(spool.mutex_);
  if (spool.closed_) {
    share_saturating_release(*spool.runtime_.admitted_files, counts.files);
    return;
  }
  spool.counts_ = counts;
  spool.claim_recorded_ = true;
}

// Completed number and error go out in one status change, so a waiter that sees the write as done
// also sees its failure. The maximum keeps the number from going back.
void update_spool_status(ShareSpool& spool, const std::expected<void, ShareError>& outcome,
                         std::uint64_t sequence) {
  ShareSpool::Lock lock(spool.mutex_);
  ShareSpoolStatus status = spool.status_.get();
  status.completed = std::max(status.completed, sequence);
  if (is_logged_failure(outcome)) {
    status.last_error = share_error_id(outcome.error());
  }
  spool.set_status(lock, status);
}

void finish_spool_write(const std::shared_ptr<ShareSpool>& spool,
                        const std::expected<void, ShareError>& outcome) {
  if (is_logged_failure(outcome)) {
    DiagnosticLine("KESTRUM_SHARE_SPOOL_WRITE_FAILED")
        .field("error_id", share_error_id(outcome.error()))
        .emit();
  }
  ShareSpool::Lock lock(spool->mutex_);
  spool->write_in_flight_ = false;
  spool->in_flight_ = 0;
  ShareSpoolStatus status = spool->status_.get();
  status.writing = false;
  spool->set_status(lock, status);
  // Operations that arrived during the write armed no timer; without this step they would wait
  // until the next operation or flush.
  if (!spool->pending_.empty()) {
    if (spool->flush_again_) {
      spool->kick(lock);
    } else if (!spool->timer_armed_) {
      spool->arm_timer(lock);
    }
  }
}

// Can run more than once: the admitted files are given back only by the call that closes the
// spool. A write in flight is not stopped; it meets the closed flag in store_admitted_counts if it
// has not passed it yet.
void release_spool(ShareSpool& spool) {
  std::vector<ShareSpoolBatchGuard> dropped;
  {
    ShareSpool::Lock lock(spool.mutex_);
    spool.pending_.clear();
    dropped = std::exchange(spool.pending_guards_, {});
    if (!spool.closed_) {
      spool.closed_ = true;
      share_saturating_release(*spool.runtime_.admitted_files, spool.counts_.files);
      spool.counts_ = ShareSessionCounts{};
    }
    ShareSpoolStatus status = spool.status_.get();
    status.pending = false;
    status.closed = true;
    spool.set_status(lock, status);
    spool.auto_flush_.set(true);
  }
  // The guards taken from the spool are destroyed outside the mutex, so whatever their release
  // triggers does not run under it.
  dropped.clear();
}

} // namespace kestrum

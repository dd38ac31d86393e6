#pragma once

// ShareSpool: one session's share operations, collected in memory and handed to the
// share writer in batches ("writes"): after a quiet delay, when the session asks for a
// flush, or right after the previous write when a flush was asked for meanwhile. Every
// session's share (share_session_handle.hpp) owns one.
//
// Spooling (spool_share_operations): after the submission check (an unhealthy writer or
// a stale session refuses and nothing is spooled), the request becomes operations (an
// add-many request one Add per entry with the batch's counted flag; an empty one spools
// nothing and arms no timer); a Clear drops every operation pending before it. The
// status's pending flag is set, a share-batch guard that came along is kept until its
// batch is written (its handed-over hold is released at once), the last spooled instant
// is recorded and, with no timer armed and no write in flight, the flush timer is armed:
// it sleeps until the last spooled instant plus the flush delay (again while newer
// operations move that instant) and then, unless auto-flush is paused, kicks.
//
// Spooling is bounded: with more than the backlog limit (20,000) of operations spooled
// and not yet written, spool_share_operations kicks a write and waits until the write
// that takes its operations has completed (or the spool is released) before it returns,
// so a session that publishes faster than the writer keeps up is slowed down, and no
// operation is ever dropped.
//
// The kick (under the spool lock): with a write in flight it only sets flush-again;
// otherwise, with nothing pending it clears the pending flag; with operations pending it
// takes them all with their guards, raises the submitted sequence, sets the status to
// writing and spawns the spool writer task (share_spool_write.hpp), which admits the
// operations, sends them to the writer and finishes with update_spool_status and
// finish_spool_write. One write per spool is in flight at most, so writes reach the writer
// in sequence order.
//
// Status (ShareSpoolStatus, a watch value): the last error id (a failed write's ShareError
// id other than session-stale; it stays for the rest of the session), the submitted and
// completed sequences (completed never moves back), and the pending, writing and closed
// flags. The waits read it:
//   spool_flush_target   kicks, then answers the sequence to wait for: the submitted
//                        one, or the next when operations are still pending (a write was
//                        in flight).
//   wait_spool_flushed   the last error id when one is set, none once completed reaches
//                        the target, "share-spool-closed" when the spool was released and
//                        nothing is being written.
//   wait_spool_settled   none or the last error id once nothing is submitted and not
//                        completed and nothing waits unwritten; kicks once itself when
//                        operations wait while nothing is written.
//
// Auto-flush: pause_spool_auto_flush clears it and answers a guard whose drop resumes it
// (resume_spool_auto_flush sets it and kicks). It is one flag, not a count: the first
// resume ends every pause. While paused the timer flushes nothing; explicit flushes work.
//
// Counts: the session's ShareSessionCounts (share_spool_admission.hpp), set by each write's
// admission pass and by a takeover claim (record_spool_claim_result);
// read_spool_claim_result reads the counted files and bytes. Every counted file here is
// also in the runtime-wide admitted count.
//
// release_spool (the session ended): drops the pending operations and guards, marks the
// spool closed, gives the counted files back to the admitted count (never below 0), zeroes
// the counts, clears the pending flag and sets auto-flush. A claim recorded after the
// release gives its files back instead of storing them; a write that finds the spool
// closed after its admission pass gives back what the pass added and ends as
// session-stale (share_spool_write.hpp).
//
// Thread-safe. The spool lock guards the lists and flags and is held only for list and
// flag work (never across a wait or a push to the writer); the kick runs under it. The
// status and the auto-flush flag are watch values (every change wakes every waiter);
// they are changed under the spool lock. The spool is shared (std::shared_ptr) by its
// session, its tasks and the writer's PublishChunk requests (which hold only the taken
// list).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"
#include "core/share_figures.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/catalogue/share_identity.hpp"
#include "shares/runtime/share_batch_hold.hpp"
#include "shares/runtime/share_services.hpp"
#include "shares/runtime/share_spool_admission.hpp"
#include "shares/writer/share_spool_operation.hpp"
#include "shares/writer/share_writer_answers.hpp"

namespace kestrum {

struct ShareSpoolStatus {
  std::optional<std::string_view> last_error; // a ShareError id (constant text)
  std::uint64_t submitted = 0;
  std::uint64_t completed = 0;
  bool pending = false;
  bool writing = false;
  bool closed = false;

  friend bool operator==(const ShareSpoolStatus&, const ShareSpoolStatus&) = default;
};

// How many share batches were handed to a spool and are not written yet.
class ShareSpoolBatchCount {
public:
  [[nodiscard]] std::uint64_t outstanding() const noexcept { return outstanding_.load(); }
  void raise() noexcept { outstanding_.fetch_add(1); }
  void lower() noexcept { outstanding_.fetch_sub(1); }

private:
  std::atomic<std::uint64_t> outstanding_{0};
};

// One client share batch's place in a spool's outstanding count, and optionally the
// session's hold for the batch until it was handed over (share_session.hpp). Move-only;
// dropping it lowers the count (releasing the hold first when still held).
class ShareSpoolBatchGuard {
public:
  ShareSpoolBatchGuard(std::shared_ptr<ShareSpoolBatchCount> count, ShareBatchHold hold);
  ShareSpoolBatchGuard(ShareSpoolBatchGuard&& other) noexcept = default;
  ShareSpoolBatchGuard& operator=(ShareSpoolBatchGuard&& other) noexcept;
  ShareSpoolBatchGuard(const ShareSpoolBatchGuard&) = delete;
  ShareSpoolBatchGuard& operator=(const ShareSpoolBatchGuard&) = delete;
  ~ShareSpoolBatchGuard() { release(); }

  // The batch has been handed over: the session's hold goes, the count stays.
  void release_hold() noexcept { hold_.release(); }

private:
  void release() noexcept;
  std::shared_ptr<ShareSpoolBatchCount> count_;
  ShareBatchHold hold_;
};

// One client share request.
struct ShareSpoolRequest {
  struct AddOne {
    SpoolAddEntry entry;
  };
  struct AddMany {
    std::vector<SpoolAddEntry> entries;
    bool counted = true;
  };
  struct Remove {
    std::string file_name;
  };
  struct Clear {};
  std::variant<AddOne, AddMany, Remove, Clear> request;
};

class ShareSpoolPause;

// The counted files and bytes.
using ShareClaimCounts = ShareFigures;

class ShareSpool : public std::enable_shared_from_this<ShareSpool> {
public:
  struct Settings {
    std::size_t chunk_size = kSharePublicationChunk; // at least 1 is used
    std::chrono::nanoseconds flush_delay = kShareFlushDelay;
    std::size_t backlog_limit = kShareSpoolBacklogLimit;
  };

  ShareSpool(ShareRuntimeHandle runtime, ShareOwnerKey owner, SessionHandle session,
             Settings settings);

  [[nodiscard]] const ShareRuntimeHandle& runtime() const noexcept { return runtime_; }
  [[nodiscard]] const ShareOwnerKey& owner() const noexcept { return owner_; }
  [[nodiscard]] const SessionHandle& session() const noexcept { return session_; }
  [[nodiscard]] std::size_t chunk_size() const noexcept { return settings_.chunk_size; }
  [[nodiscard]] ShareSpoolStatus status() const { return status_.get(); }
  [[nodiscard]] bool auto_flush() const { return auto_flush_.get(); }
  [[nodiscard]] ShareSessionCounts counts() const;
  // Operations spooled and not written yet (pending and in the write in flight).
  [[nodiscard]] std::size_t unwritten() const;
  // Whether a takeover claim result was recorded.
  [[nodiscard]] bool holds_claim_result() const;
  [[nodiscard]] const std::shared_ptr<ShareSpoolBatchCount>& batches() const noexcept {
    return batches_;
  }

  // After a write's admission pass moved the counts from `before` to `after`: stores
  // them, or, when the spool was released meanwhile, gives the pass's net change of counted
  // files back to the admitted count and answers false.
  [[nodiscard]] bool store_admitted_counts(const ShareSessionCounts& before,
                                           const ShareSessionCounts& after);

private:
  friend boost::asio::awaitable<std::expected<void, ShareError>>
  spool_share_operations(std::shared_ptr<ShareSpool> spool, ShareSpoolRequest request,
                         std::optional<ShareSpoolBatchGuard> guard);
  friend std::expected<SharedAnswerSlot<ShareRootUpdateAnswer>, ShareError>
  spool_root_attach(const std::shared_ptr<ShareSpool>& spool, std::vector<ShareRootItem> items);
  friend void flush_spool(const std::shared_ptr<ShareSpool>& spool);
  friend std::uint64_t spool_flush_target(const std::shared_ptr<ShareSpool>& spool);
  friend void resume_spool_auto_flush(const std::shared_ptr<ShareSpool>& spool);
  friend class ShareSpoolPause;
  friend ShareSpoolPause pause_spool_auto_flush(const std::shared_ptr<ShareSpool>& spool);
  friend boost::asio::awaitable<std::optional<std::string_view>>
  wait_spool_flushed(std::shared_ptr<ShareSpool> spool, std::uint64_t target);
  friend boost::asio::awaitable<std::optional<std::string_view>>
  wait_spool_settled(std::shared_ptr<ShareSpool> spool);
  friend ShareClaimCounts read_spool_claim_result(const ShareSpool& spool);
  friend void record_spool_claim_result(ShareSpool& spool, ShareSessionCounts counts);
  friend void update_spool_status(ShareSpool& spool,
                                  const std::expected<void, ShareError>& outcome,
                                  std::uint64_t sequence);
  friend void finish_spool_write(const std::shared_ptr<ShareSpool>& spool,
                                 const std::expected<void, ShareError>& outcome);
  friend void release_spool(ShareSpool& spool);

  using Lock = std::unique_lock<std::mutex>;
  void kick(const Lock& lock);
  void arm_timer(const Lock& lock);
  void set_status(const Lock& lock, ShareSpoolStatus status);
  [[nodiscard]] boost::asio::awaitable<void> run_flush_timer();

  ShareRuntimeHandle runtime_;
  ShareOwnerKey owner_;
  SessionHandle session_;
  Settings settings_;

  mutable std::mutex mutex_;
  SpoolEntries pending_;
  std::vector<ShareSpoolBatchGuard> pending_guards_;
  ShareClock::time_point last_spooled_{};
  ShareSessionCounts counts_;
  std::size_t in_flight_ = 0; // operations of the write in flight
  bool timer_armed_ = false;
  bool write_in_flight_ = false;
  bool flush_again_ = false;
  bool closed_ = false;
  bool claim_recorded_ = false;

  WatchValue<ShareSpoolStatus> status_{ShareSpoolStatus{}};
  WatchValue<bool> auto_flush_{true};
  std::shared_ptr<ShareSpoolBatchCount> batches_ = std::make_shared<ShareSpoolBatchCount>();
};

// A guard for one client share batch of `spool`, counted as outstanding until written.
[[nodiscard]] ShareSpoolBatchGuard make_share_batch_guard(const ShareSpool& spool,
                                                          ShareBatchHold hold = {});

[[nodiscard]] boost::asio::awaitable<std::expected<void, ShareError>>
spool_share_operations(std::shared_ptr<ShareSpool> spool, ShareSpoolRequest request,
                       std::optional<ShareSpoolBatchGuard> guard = std::nullopt);

// Spools the attachment of content roots to files of the session (written after the
// operations spooled before it); the slot receives one status per item. Leaves the
// pending flag alone and takes no guard.
[[nodiscard]] std::expected<SharedAnswerSlot<ShareRootUpdateAnswer>, ShareError>
spool_root_attach(const std::shared_ptr<ShareSpool>& spool, std::vector<ShareRootItem> items);

void flush_spool(const std::shared_ptr<ShareSpool>& spool);
[[nodiscard]] std::uint64_t spool_flush_target(const std::shared_ptr<ShareSpool>& spool);

// Holds auto-flush paused until dropped. Move-only.
class ShareSpoolPause {
public:
  explicit ShareSpoolPause(std::shared_ptr<ShareSpool> spool) noexcept : spool_(std::move(spool)) {}
  ShareSpoolPause(ShareSpoolPause&&) noexcept = default;
  ShareSpoolPause& operator=(ShareSpoolPause&& other) noexcept;
  ShareSpoolPause(const ShareSpoolPause&) = delete;
  ShareSpoolPause& operator=(const ShareSpoolPause&) = delete;
  ~ShareSpoolPause();

private:
  std::shared_ptr<ShareSpool> spool_;
};
[[nodiscard]] ShareSpoolPause pause_spool_auto_flush(const std::shared_ptr<ShareSpool>& spool);
void resume_spool_auto_flush(const std::shared_ptr<ShareSpool>& spool);

[[nodiscard]] boost::asio::awaitable<std::optional<std::string_view>>
wait_spool_flushed(std::shared_ptr<ShareSpool> spool, std::uint64_t target);
[[nodiscard]] boost::asio::awaitable<std::optional<std::string_view>>
wait_spool_settled(std::shared_ptr<ShareSpool> spool);

[[nodiscard]] ShareClaimCounts read_spool_claim_result(const ShareSpool& spool);
void record_spool_claim_result(ShareSpool& spool, ShareSessionCounts counts);

// The spool writer task's end (share_spool_write.hpp): completed takes the sequence and
// a failure other than session-stale becomes the last error; then the write is over
// ("KESTRUM_SHARE_SPOOL_WRITE_FAILED error_id=<id>" for such a failure) and pending
// operations are written at once after a flush request, else when the timer fires.
void update_spool_status(ShareSpool& spool, const std::expected<void, ShareError>& outcome,
                         std::uint64_t sequence);
void finish_spool_write(const std::shared_ptr<ShareSpool>& spool,
                        const std::expected<void, ShareError>& outcome);

void release_spool(ShareSpool& spool);

} // namespace kestrum

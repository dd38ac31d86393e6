#pragma once

// The submission-batch counters of one logged-in session, which hold a browse of the
// session's own files back until every share batch handed over before it has been
// finished (the session driver's own-browse wait).
//
// A batch raises the counters when it is handed over (ShareBatchHold::raise): the batch
// counter by 1, and the addition counter by 1 when the batch holds an addition. The hold
// travels with the command; whoever finishes or discards the command releases it exactly
// once (dropping the hold releases it too): the addition counter first when the batch held
// an addition, then the batch counter. The batch counter reaching 0 wakes every task
// waiting in `wait_until_batches_finished`, which always reads the counter again.
//
// Shared by the session task and whoever holds a batch; thread-safe.

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"

namespace kestrum {

class ShareBatchCounters {
public:
  [[nodiscard]] std::uint64_t batches() const noexcept { return batches_.load(); }
  [[nodiscard]] std::uint64_t additions() const noexcept { return additions_.load(); }

  // Completes once the batch counter is 0 (at once when it already is).
  [[nodiscard]] boost::asio::awaitable<void>
  wait_until_batches_finished(boost::asio::any_io_executor executor);

private:
  friend class ShareBatchHold;
  void raise(bool addition) noexcept;
  void release(bool addition);

  std::atomic<std::uint64_t> batches_{0};
  std::atomic<std::uint64_t> additions_{0};
  // Bumped each time the batch counter reaches 0; waiters subscribe before reading. Made
  // by the first wait that finds a batch outstanding (most sessions never wait on one, and
  // each idle session keeps its counters); a release that finds none has nobody to wake,
  // as a waiter that makes it later reads the counter after it is in place.
  std::atomic<std::shared_ptr<WatchValue<std::uint64_t>>> finished_;
};

// One batch's hold on a session's counters; move-only, released once.
class ShareBatchHold {
public:
  ShareBatchHold() = default;
  ShareBatchHold(ShareBatchHold&& other) noexcept;
  ShareBatchHold& operator=(ShareBatchHold&& other) noexcept;
  ShareBatchHold(const ShareBatchHold&) = delete;
  ShareBatchHold& operator=(const ShareBatchHold&) = delete;
  ~ShareBatchHold() { release(); }

  // Raises `counters` for one handed-over batch and returns its hold; a hold on no
  // counters does nothing.
  [[nodiscard]] static ShareBatchHold raise(std::shared_ptr<ShareBatchCounters> counters,
                                            bool addition);

  // Lowers the counters; later calls do nothing.
  void release() noexcept;

private:
  ShareBatchHold(std::shared_ptr<ShareBatchCounters> counters, bool addition) noexcept
      : counters_(std::move(counters)), addition_(addition) {}
  std::shared_ptr<ShareBatchCounters> counters_;
  bool addition_ = false;
};

} // namespace kestrum

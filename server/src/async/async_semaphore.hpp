#pragma once

// AsyncSemaphore: a counting semaphore for asynchronous tasks. A task co_awaits a permit
// instead of blocking its thread; a permit is a move-only value that gives its unit back
// when it is dropped (or released), on whatever thread that happens, so a permit may
// travel into a job on the blocking-work pool and be released there when the job ends.
//
// Fair: waiting tasks are served strictly in the order in which they asked, and a unit
// given back while tasks wait goes to the first of them, never to a later caller that
// happens to ask at that moment.
//
// Closing: `close` wakes every waiting task with "closed" (no permit) and makes every
// later request answer "closed" at once. Permits already handed out stay valid; giving
// them back after the close is harmless.
//
// Cancellation: a task cancelled while it waits (Asio per-operation cancellation, as a
// TaskHandle or TaskGroup emits it) leaves the queue and its co_await throws
// `operation_aborted`; no unit is consumed. A permit granted at the same moment is
// handed over and released with the coroutine's frame.
//
// Copies of an AsyncSemaphore share one semaphore. All members are thread-safe; a
// waiting task is resumed on its own executor, which counts it as outstanding work until
// it has run there: a thread that gives a unit back (or closes, or adds units) lets go
// of none of a waiter's loop's work, so it never stops that loop itself.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kestrum {

namespace async_semaphore_detail {
struct State;
} // namespace async_semaphore_detail

// One unit of an AsyncSemaphore, or nothing (default-constructed, moved from, released).
class SemaphorePermit {
public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  // Gives the unit back now; afterwards the permit holds nothing. Never fails.
  void release() noexcept;
  [[nodiscard]] bool held() const noexcept { return state_ != nullptr; }

private:
  friend class AsyncSemaphore;
  friend struct async_semaphore_detail::State;
  explicit SemaphorePermit(std::shared_ptr<async_semaphore_detail::State> state) noexcept
      : state_(std::move(state)) {}

  std::shared_ptr<async_semaphore_detail::State> state_;
};

// A semaphore cannot be built with more units than it can count.
enum class SemaphoreError : std::uint8_t {
  PermitCountTooLarge, // "semaphore permit count exceeds the supported maximum"
};

[[nodiscard]] std::string_view error_text(SemaphoreError error) noexcept;
[[nodiscard]] std::string_view error_debug(SemaphoreError error) noexcept;

class AsyncSemaphore {
public:
  // The most units one semaphore holds: 2^61 - 1.
  static constexpr std::uint64_t max_permits = (std::uint64_t{1} << 61) - 1;

  // A semaphore of `permits` units; PermitCountTooLarge above max_permits.
  [[nodiscard]] static std::expected<AsyncSemaphore, SemaphoreError> create(std::uint64_t permits);

  // One unit, waiting in line while none is free; none when the semaphore is closed
  // (before or while waiting). Throws `operation_aborted` when cancelled while waiting.
  [[nodiscard]] boost::asio::awaitable<std::optional<SemaphorePermit>> acquire() const;

  // One unit when one is free and nobody waits for it; none otherwise (also when closed).
  [[nodiscard]] std::optional<SemaphorePermit> try_acquire() const;

  // Resizing. `add_permits` first cancels units still withheld, then hands the rest to
  // waiting tasks in order and counts what is left as free (at most max_permits free).
  // `withhold_permits` removes `count` units: those free now at once (their number is
  // returned), the others as they are given back, so the semaphore settles at `count`
  // fewer units without ever taking one from its holder.
  void add_permits(std::uint64_t count) const;
  std::uint64_t withhold_permits(std::uint64_t count) const;

  // See the file comment. Idempotent.
  void close() const;
  [[nodiscard]] bool is_closed() const;

  // Units free right now (a snapshot), and tasks waiting for one; for tests and metrics.
  [[nodiscard]] std::uint64_t available_permits() const;
  [[nodiscard]] std::size_t waiting_tasks() const;

private:
  explicit AsyncSemaphore(std::shared_ptr<async_semaphore_detail::State> state) noexcept
      : state_(std::move(state)) {}

  std::shared_ptr<async_semaphore_detail::State> state_;
};

} // namespace kestrum

#pragma once

// ShortHoldMutex: a lock for sections of a few dozen instructions that threads on
// different cores take at once, such as a session's outbox, which a sender's loop fills
// while the recipient's loop empties it, and the slots of the session registry's
// ReadMostlyMutex, which every loop takes several times a login.
//
// A plain std::mutex puts a thread that finds it taken to sleep at once, and the holder's
// release then pays a wake-up call into the kernel; with sections this short the holder
// has almost always released before the sleeper is even parked, so both calls and the
// sleeper's lost turn on its core buy nothing. This lock first watches the word for a
// short while (a few microseconds at most) and sleeps only when the holder keeps it
// longer, as a holder that was preempted does; a release wakes a sleeper only when one
// may be waiting.
//
// One 32-bit word: 0 free, 1 taken, 2 taken and a thread may be asleep on it. Meets the
// standard BasicLockable requirements (std::lock_guard, std::unique_lock). Not
// recursive; released by the thread that took it. Linux only (it sleeps on a futex).

#include <atomic>
#include <cstdint>

namespace kestrum {

class ShortHoldMutex {
public:
  ShortHoldMutex() = default;
  ShortHoldMutex(const ShortHoldMutex&) = delete;
  ShortHoldMutex& operator=(const ShortHoldMutex&) = delete;

  void lock() noexcept {
    std::uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      lock_contended();
    }
  }

  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kTakenWithSleepers) {
      wake_one();
    }
  }

private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kTaken = 1;
  static constexpr std::uint32_t kTakenWithSleepers = 2;

  void lock_contended() noexcept;
  void wake_one() noexcept;

  std::atomic<std::uint32_t> state_{kFree};
};

} // namespace kestrum

#include "async/short_hold_mutex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrum {
namespace {

// Looks at the word between sleeping decisions: some 200 pauses are a few microseconds,
// well past an outbox push or take and the registry's usual changes and copies, and short
// against a sleep and its wake-up.
constexpr int kSpins = 200;

// One turn of the watch: the core yields its pipeline to its sibling thread and leaves
// the watched line alone for a moment.
void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

void futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  // A wait that returns early (the word changed, a signal) is answered by looking again.
  (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation | FUTEX_PRIVATE_FLAG,
                value, nullptr, nullptr, 0);
}

} // namespace

void ShortHoldMutex::lock_contended() noexcept {
  for (int spin = 0; spin < kSpins; ++spin) {
    spin_pause();
    // Read before trying, so that waiting threads do not pull the line from the holder.
    std::uint32_t seen = state_.load(std::memory_order_relaxed);
    if (seen == kFree && state_.compare_exchange_weak(seen, kTaken, std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
      return;
    }
  }
  // Taken as "with sleepers" from here on, even when this thread then finds the word free:
  // it cannot know whether others still sleep, so its release wakes one to find out.
  while (state_.exchange(kTakenWithSleepers, std::memory_order_acquire) != kFree) {
    futex(state_, FUTEX_WAIT, kTakenWithSleepers);
  }
}

void ShortHoldMutex::wake_one() noexcept { futex(state_, FUTEX_WAKE, 1); }

} // namespace kestrum

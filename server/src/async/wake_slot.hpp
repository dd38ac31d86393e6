#pragma once

// WakeSlot: where a source keeps the bell of the task that waits on it. The waiting task
// puts its bell in (set), the source rings it after every change (ring); a slot without a
// bell rings nobody. The slot holds the bell by shared ownership, so a source that rings
// after its waiter has gone touches a live bell that nobody waits on.
//
// Thread-safe: set and ring may run on any threads at once. The slot's own lock is a
// spin flag held only to replace the handle or to ring the bell.

#include <atomic>
#include <memory>
#include <utility>

#include "async/wake_bell.hpp"

namespace kestrum {

class WakeSlot {
public:
  WakeSlot() = default;
  WakeSlot(const WakeSlot&) = delete;
  WakeSlot& operator=(const WakeSlot&) = delete;

  // Replaces the bell (none: rings nobody from now on).
  void set(std::shared_ptr<WakeBell> bell) noexcept {
    lock();
    bell_.swap(bell);
    unlock();
    // The previous bell, if any, is released here, outside the lock.
  }

  [[nodiscard]] bool has_bell() const noexcept {
    lock();
    const bool present = bell_ != nullptr;
    unlock();
    return present;
  }

  // Rings under the slot's lock: a ring never waits nor runs the waiter (it at most
  // posts it), so the lock stays short, and the bell needs no reference of its own.
  void ring() const {
    lock();
    struct Unlock {
      const WakeSlot* slot;
      ~Unlock() { slot->unlock(); }
    } unlock_at_end{this};
    if (bell_) {
      bell_->ring();
    }
  }

private:
  void lock() const noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) {
      }
    }
  }
  void unlock() const noexcept { locked_.store(false, std::memory_order_release); }

  mutable std::atomic<bool> locked_{false};
  std::shared_ptr<WakeBell> bell_;
};

} // namespace kestrum

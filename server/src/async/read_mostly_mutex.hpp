#pragma once

// ReadMostlyMutex: a reader-writer lock for state that every event loop reads on every
// message and few operations change (the session registry: lookups per private message,
// changes per login, logout or mode change).
//
// A plain mutex makes the loops queue behind each other on every lookup, and even a
// shared lock writes one counter that every reading core pulls over: the line moves
// between cores twice per lookup. Here a reader takes only one of kSlots slots, the one
// of its thread: an event loop's thread names its own (use_slot_for_loop, by the loop's
// number, from the lowest), every other thread gets one of the upper half in turn on
// first use. So readers on different loops touch different cache lines and never wait
// for each other. A writer takes every slot, in order, and so excludes every reader and
// writer.
//
// Meets the standard Lockable and SharedLockable requirements (std::unique_lock,
// std::shared_lock, std::condition_variable_any). Not recursive: a thread that holds it
// in any mode must not lock it again. Both modes must be released by the thread that
// took them.

#include <array>
#include <cstddef>
#include <mutex>

namespace kestrum {

class ReadMostlyMutex {
public:
  static constexpr std::size_t kSlots = 32;

  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock() {
    for (Slot& slot : slots_) {
      slot.mutex.lock();
    }
  }
  void unlock() noexcept {
    for (std::size_t i = kSlots; i > 0; --i) {
      slots_[i - 1].mutex.unlock();
    }
  }

  void lock_shared() { slots_[own_slot()].mutex.lock(); }
  void unlock_shared() noexcept { slots_[own_slot()].mutex.unlock(); }

  // Gives the calling thread the slot of loop `loop` in every ReadMostlyMutex; called by
  // a loop's thread before it reads anything.
  static void use_slot_for_loop(std::size_t loop) noexcept;

private:
  struct alignas(64) Slot {
    std::mutex mutex;
  };

  // The calling thread's slot, the same for the thread's whole life.
  [[nodiscard]] static std::size_t own_slot() noexcept;

  std::array<Slot, kSlots> slots_;
};

} // namespace kestrum

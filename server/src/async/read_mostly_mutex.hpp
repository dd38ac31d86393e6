#pragma once

// ReadMostlyMutex: a reader-writer lock for state that every event loop reads on every
// message and few operations change (the session registry: lookups per private message,
// changes per login, logout or mode change).
//
// A plain mutex makes the loops queue behind each other on every lookup, and even a
// shared lock writes one counter that every reading core pulls over: the line moves
// between cores twice per lookup. Here a reader takes only one of kSlots slots, the one
// of its thread: an event loop's thread names its own (use_slot_for_loop, by the loop's
// number, from the lowest), every other thread shares one of the top few in turn. So
// readers on different loops never wait for each other, and the pool's coming and going
// threads add only those few to what a writer takes: a writer takes every slot a reader
// has used, in order, and so excludes every reader and writer; a server on two cores
// changes the registry about a dozen times per login, each time taking all those slots.
// So a slot is tried again for a few microseconds before its taker sleeps on it: sleeping
// costs the taker two context switches and the holder a wake-up at its release.
//
// Which slots readers use is a mask that only grows, and only under slot 0, which is
// always in it: a reader's first lock in a slot outside the mask takes slot 0 to add it.
// A writer takes slot 0 first and reads the mask under it, so it either sees the new
// slot and takes it too, or has released everything before the reader adds it.
//
// Meets the standard Lockable and SharedLockable requirements (std::unique_lock,
// std::shared_lock, std::condition_variable_any). Not recursive: a thread that holds it
// in any mode must not lock it again. Both modes must be released by the thread that
// took them.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "async/short_hold_mutex.hpp"
#include "core/cache_line.hpp"

namespace kestrum {

class ReadMostlyMutex {
public:
  static constexpr std::size_t kSlots = 32;

  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock() {
    slots_[0].lock();
    // Stable until unlock: the mask grows only under slot 0.
    const std::uint32_t used = used_slots_.load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < kSlots; ++i) {
      if ((used & (std::uint32_t{1} << i)) != 0) {
        slots_[i].lock();
      }
    }
  }
  void unlock() noexcept {
    const std::uint32_t used = used_slots_.load(std::memory_order_relaxed);
    for (std::size_t i = kSlots - 1; i > 0; --i) {
      if ((used & (std::uint32_t{1} << i)) != 0) {
        slots_[i].mutex.unlock();
      }
    }
    slots_[0].mutex.unlock(); // last: a reader adding a slot waits for it
  }

  void lock_shared() {
    const std::size_t slot = own_slot();
    if ((used_slots_.load(std::memory_order_acquire) & (std::uint32_t{1} << slot)) == 0) {
      add_used_slot(slot);
    }
    slots_[slot].lock();
  }
  void unlock_shared() noexcept { slots_[own_slot()].mutex.unlock(); }

  // Gives the calling thread the slot of loop `loop` in every ReadMostlyMutex; called by
  // a loop's thread before it reads anything.
  static void use_slot_for_loop(std::size_t loop) noexcept;

private:
  // A slot is held briefly but often, by every loop at once during a burst of logins, so
  // a taker that finds it held watches it a short while before it sleeps.
  struct alignas(kCacheLineBytes) Slot {
    ShortHoldMutex mutex;

    void lock() noexcept { mutex.lock(); }
  };

  static_assert(kSlots <= 32, "the mask of used slots is 32 bits");

  // The calling thread's slot, the same for the thread's whole life.
  [[nodiscard]] static std::size_t own_slot() noexcept;
  // Adds `slot` to the mask under slot 0, once no writer holds it.
  void add_used_slot(std::size_t slot);

  std::array<Slot, kSlots> slots_;
  // The slots readers have used, bit i for slot i; slot 0 always. Grows under slot 0.
  std::atomic<std::uint32_t> used_slots_{1};
};

} // namespace kestrum

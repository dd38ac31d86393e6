#pragma once

// The handler slot: a counting slot that bounds how many session events do their work at
// the same time. An event that runs under the slot holds one permit while it runs; work
// that waits for blocking storage (the login authority's password steps) lends its
// permit back while it waits and takes one again before it continues, so that slow
// storage never occupies the slot.
//
// `HandlerSlot` is the shared slot: copies share one semaphore of N permits. It is never
// closed: acquiring a permit always ends with one (a closed slot is a broken invariant,
// thrown as std::logic_error "event handler slots are never closed").
//
// `HandlerSlotScope` is the record of one event's task: the slot and the permit the task
// holds, or none while it has lent it back. The task that runs an event under the slot
// creates the scope and hands a pointer to it to the work it runs; work without a slot
// (the administration side, events that run outside the slot) passes null. The scope
// must outlive every step given a pointer to it. The permit cell is guarded by a mutex
// held only to take out or put back the permit.

#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/async_semaphore.hpp"

namespace kestrum {

class HandlerSlotScope;

class HandlerSlot {
public:
  // A slot of `permits` units (at least 1 is sensible; the service gives 1 to 4).
  // std::invalid_argument beyond AsyncSemaphore::max_permits.
  explicit HandlerSlot(std::uint64_t permits);

  // One permit, waiting in line (the slot is fair). Throws `operation_aborted` when the
  // waiting task is cancelled.
  [[nodiscard]] boost::asio::awaitable<SemaphorePermit> acquire() const;
  // One permit when one is free and nobody waits for one (so the line keeps its order);
  // none otherwise.
  [[nodiscard]] std::optional<SemaphorePermit> try_acquire() const {
    return semaphore_.try_acquire();
  }

  // Lends the running task's permit back: when `scope` is not null and holds a permit,
  // takes the permit out of it, releases it and returns the slot so that the caller can
  // take a new permit later; none when `scope` is null or holds no permit (an enclosing
  // step already lent it). Never fails.
  [[nodiscard]] static std::optional<HandlerSlot> suspend_current(HandlerSlotScope* scope);

  // Puts a newly acquired `permit` of the slot back into `scope`; when `scope` is null
  // the permit is released at once.
  static void resume(HandlerSlotScope* scope, SemaphorePermit permit);

  // Units free right now; for tests and metrics.
  [[nodiscard]] std::uint64_t available_permits() const { return semaphore_.available_permits(); }

private:
  AsyncSemaphore semaphore_;
};

class HandlerSlotScope {
public:
  HandlerSlotScope(HandlerSlot slot, SemaphorePermit permit)
      : slot_(std::move(slot)), permit_(std::move(permit)) {}
  HandlerSlotScope(const HandlerSlotScope&) = delete;
  HandlerSlotScope& operator=(const HandlerSlotScope&) = delete;

  // Whether the task holds its permit right now.
  [[nodiscard]] bool holds_permit() const;

private:
  friend class HandlerSlot;

  HandlerSlot slot_;
  mutable std::mutex mutex_;
  SemaphorePermit permit_;
};

} // namespace kestrum

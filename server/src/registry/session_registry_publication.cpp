// Publication of registry changes: pending events become a new published session
// directory, and changing operations wait until their revision is published.

#include "core/diagnostic_line.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {
namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(50);
// Wake-ups between two slow-wait lines (ten seconds of full slices).
constexpr std::uint64_t kSlowWaitEvery = 200;

} // namespace

void SessionRegistry::dispatch_pending_events() {
  for (;;) {
    PublishedSessionDirectory base;
    std::vector<PendingEvent> events;
    std::uint64_t covered = 0;
    {
      const auto lock = lock_state();
      base = state_.published_directory;
      events.swap(state_.pending_events);
      covered = state_.revision;
    }
    // Built outside the lock; readers keep using the old directory meanwhile.
    PublishedSessionDirectory next = base.with_events(events);
    {
      const auto lock = lock_state();
      state_.published_directory = std::move(next);
      state_.published_revision = covered;
      change_condition_.notify_all();
      if (state_.pending_events.empty()) {
        state_.dispatch_pending = false;
        change_condition_.notify_all();
        return;
      }
    }
  }
}

void SessionRegistry::wait_published(std::uint64_t target) {
  // Mostly the revision is out already (this thread dispatched it): the shared lock
  // reads that without taking every reader slot. It only grows, so a revision seen
  // reached stays reached.
  {
    const auto lock = read_state();
    if (state_.published_revision >= target) {
      return;
    }
  }
  std::unique_lock lock(registry_mutex_);
  std::uint64_t wakeups = 0;
  while (state_.published_revision < target) {
    change_condition_.wait_for(lock, kWaitSlice);
    ++wakeups;
    if (wakeups % kSlowWaitEvery == 0) {
      DiagnosticLine("KESTRUM_SNAPSHOT_WAIT_SLOW")
          .field("secs", wakeups / 20)
          .field("target", target)
          .field("current", state_.published_revision)
          .field("publisher_active", state_.dispatch_pending ? "true" : "false")
          .emit();
    }
  }
}

void SessionRegistry::publish_and_wait(bool dispatch_was_pending, std::uint64_t target) {
  if (!dispatch_was_pending) {
    dispatch_pending_events();
  }
  wait_published(target);
}

} // namespace kestrum

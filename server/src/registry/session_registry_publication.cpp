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
  DispatchRound round;
  {
    const auto lock = lock_state();
    round = state_.take_dispatch_round();
  }
  dispatch_from(std::move(round));
}

void SessionRegistry::dispatch_from(DispatchRound round) {
  for (;;) {
    // Built outside the lock; readers keep using the old directory meanwhile.
    PublishedSessionDirectory next = round.base.with_events(round.events);
    DispatchRound following;
    {
      const auto lock = lock_state();
      state_.published_directory = std::move(next);
      state_.published_revision = round.covered;
      const bool done = state_.pending_events.empty();
      if (done) {
        state_.dispatch_pending = false;
      } else {
        following = state_.take_dispatch_round();
      }
      change_condition_.notify_all();
      if (done) {
        return;
      }
    }
    // The round just published (and with it, mostly, the old directory) is freed here,
    // outside the lock.
    round = std::move(following);
  }
}

void SessionRegistry::wait_published(std::uint64_t target) {
  // Mostly the dispatcher has published the revision already: the shared lock reads
  // that without taking every reader slot. It only grows, so a revision seen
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

SessionRegistry::Publication SessionRegistry::take_publication(bool dispatch_was_pending) {
  Publication publication;
  publication.target = state_.revision;
  if (!dispatch_was_pending) {
    publication.round = state_.take_dispatch_round();
  }
  return publication;
}

void SessionRegistry::publish_and_wait(Publication publication) {
  if (publication.round) {
    // The first round covers `target`: once dispatched, it is published.
    dispatch_from(std::move(*publication.round));
    return;
  }
  wait_published(publication.target);
}

} // namespace kestrum

#pragma once

// Staged changes of the live channel state: a channel operation that changes both the
// stored channel records and the live state prepares its whole change while it holds
// the live state's lock, writes the database, and only then either commits (installs
// the prepared state, releases the lock, then publishes the channel events it queued)
// or abandons (releases the lock and drops everything, the live state unchanged). So no
// other thread sees the live state between the database write and the switch, and no
// event is published for a change that did not happen.
//
// Generic over the live state's value type `State`, the queued event type `Event` and
// the event sink type `Sink` (anything with `deliver(const Event&)`).
//
// Locks: the live state's lock is a std::mutex, which a failing holder releases as
// usual, so there is no poisoned mark to set. The sink reference has its own
// readers-writer lock, taken only to copy the reference; events are delivered after it
// and the state lock are released. A caller that holds a lock of its own around the
// whole sequence (the channel store's) keeps holding it; neither operation touches it.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace kestrum {

// The live channel state: one value behind one lock.
template <class State>
class LiveChannelState {
public:
  explicit LiveChannelState(State initial = State{}) : value_(std::move(initial)) {}

  // A copy of the value, taken under the lock.
  [[nodiscard]] State snapshot() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

private:
  template <class S, class E, class K>
  friend class StagedChannelChange;

  mutable std::mutex mutex_;
  State value_;
};

// The channel runtime's reference to its event sink; empty or expired: events are
// dropped.
template <class Sink>
class ChannelEventSinkRef {
public:
  void set(std::weak_ptr<Sink> sink) {
    std::unique_lock lock(mutex_);
    sink_ = std::move(sink);
  }
  [[nodiscard]] std::shared_ptr<Sink> current() const {
    std::shared_lock lock(mutex_);
    return sink_.lock();
  }

private:
  mutable std::shared_mutex mutex_;
  std::weak_ptr<Sink> sink_;
};

// Delivers `events` in order to the sink `sink_ref` names now, when there are any and
// the sink is alive; never fails.
template <class Sink, class Event>
void publish_channel_events(const ChannelEventSinkRef<Sink>& sink_ref, std::vector<Event> events) {
  if (events.empty()) {
    return;
  }
  const std::shared_ptr<Sink> sink = sink_ref.current();
  if (!sink) {
    return;
  }
  for (const Event& event : events) {
    sink->deliver(event);
  }
}

// A prepared change: holds the live state's lock from `stage` until it is committed or
// abandoned (dropping it unused abandons it). Move-only; used once.
template <class State, class Event, class Sink>
class StagedChannelChange {
public:
  // Takes the lock of `live` (waiting for it) and starts a change whose events go to
  // the sink `publisher` names at commit. `live` and `publisher` must outlive the change.
  [[nodiscard]] static StagedChannelChange stage(LiveChannelState<State>& live,
                                                 std::shared_ptr<const ChannelEventSinkRef<Sink>> publisher) {
    return StagedChannelChange(live, std::move(publisher));
  }

  StagedChannelChange(StagedChannelChange&&) noexcept = default;
  StagedChannelChange& operator=(StagedChannelChange&&) noexcept = default;

  // The live value as it is, to prepare the change from (valid while staged).
  [[nodiscard]] const State& current() const { return live_->value_; }

  State new_state{};
  std::vector<Event> events;

  // Installs `new_state` (releasing the old value), releases the lock, then publishes
  // the events.
  friend void commit_channel_state_change(StagedChannelChange change) {
    change.install();
    change.guard_.unlock();
    publish_channel_events(*change.publisher_, std::move(change.events));
  }

  // Releases the lock, then drops the prepared state and the events unpublished.
  friend void abandon_channel_state_change(StagedChannelChange change) {
    change.guard_.unlock();
  }

private:
  StagedChannelChange(LiveChannelState<State>& live,
                      std::shared_ptr<const ChannelEventSinkRef<Sink>> publisher)
      : guard_(live.mutex_), live_(&live), publisher_(std::move(publisher)) {}

  void install() { live_->value_ = std::move(new_state); }

  std::unique_lock<std::mutex> guard_;
  LiveChannelState<State>* live_;
  std::shared_ptr<const ChannelEventSinkRef<Sink>> publisher_;
};

} // namespace kestrum

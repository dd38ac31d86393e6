#pragma once

// The lifecycle queue: the bounded queue between the session registry (and the link
// runtime) and the task that relays logins, logouts and delegated changes to linked
// servers and the guild.
//
// Places are counted, not items: a producer reserves a place without waiting
// (`LifecycleProducer::try_reserve`) and the permit it gets later puts exactly one event
// into it, which therefore never fails and never waits. A place is in use from its
// reservation until the consumer has taken the event out, or until an unused permit is
// destroyed.
//
// Ends. `LifecycleProducer` values are producer ends: each copy counts as one more
// producer, and so does every live permit. When the last producer end is destroyed the
// consumer receives the events still queued and then the end of the queue. Destroying
// the `LifecycleReceiver` closes the queue: reservations are refused from then on and
// events still queued are discarded.
//
// Thread-safe; reservation is one atomic step on the place counter and takes no lock.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "registry/session_lifecycle_sink.hpp"

namespace kestrum {

class LifecycleQueueState;

class LifecycleProducer {
public:
  explicit LifecycleProducer(std::shared_ptr<LifecycleQueueState> state) noexcept;
  LifecycleProducer(const LifecycleProducer& other) noexcept;
  LifecycleProducer(LifecycleProducer&& other) noexcept = default;
  LifecycleProducer& operator=(const LifecycleProducer& other) noexcept;
  LifecycleProducer& operator=(LifecycleProducer&& other) noexcept;
  ~LifecycleProducer();

  // A permit for one place; null when every place is in use or the consumer is gone.
  [[nodiscard]] std::unique_ptr<LifecyclePermit> try_reserve() const;

private:
  void release() noexcept;

  std::shared_ptr<LifecycleQueueState> state_;
};

class LifecycleReceiver {
public:
  explicit LifecycleReceiver(std::shared_ptr<LifecycleQueueState> state) noexcept;
  LifecycleReceiver(LifecycleReceiver&&) noexcept = default;
  LifecycleReceiver& operator=(LifecycleReceiver&&) noexcept = delete;
  LifecycleReceiver(const LifecycleReceiver&) = delete;
  LifecycleReceiver& operator=(const LifecycleReceiver&) = delete;
  ~LifecycleReceiver();

  // The next event, waiting for one; none once every producer end is gone and the
  // queued events have been taken.
  boost::asio::awaitable<std::optional<SessionLifecycleEvent>> pop();
  // The next event when one is queued; none otherwise (also at the end).
  [[nodiscard]] std::optional<SessionLifecycleEvent> try_pop();
  // Whether the end of the queue has been received.
  [[nodiscard]] bool ended() const noexcept { return ended_; }

private:
  // Takes an item popped from the channel; none for the end marker.
  std::optional<SessionLifecycleEvent> take(std::optional<SessionLifecycleEvent> item);

  std::shared_ptr<LifecycleQueueState> state_;
  bool ended_ = false;
};

// A queue of `capacity` places (at least 1): one producer end and the consumer end.
[[nodiscard]] std::pair<LifecycleProducer, LifecycleReceiver>
make_lifecycle_queue(boost::asio::any_io_executor executor, std::size_t capacity);

// The sink the service start installs into the session registry: the registry's
// producer end.
class QueuedLifecycleSink final : public SessionLifecycleSink {
public:
  explicit QueuedLifecycleSink(LifecycleProducer events) noexcept : events_(std::move(events)) {}
  [[nodiscard]] std::unique_ptr<LifecyclePermit> try_reserve() override {
    return events_.try_reserve();
  }

private:
  LifecycleProducer events_;
};

} // namespace kestrum

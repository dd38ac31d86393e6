#pragma once

// The lifecycle queue: the bounded queue between the session registry (and the link
// runtime) and the task that relays logins, logouts, delegated changes and link jobs to
// linked servers and the guild, one item at a time in queue order.
//
// Places are counted, not items: a session reserves a place without waiting
// (`LifecycleProducer::try_reserve`) and the permit it gets later puts exactly one event
// into it, which therefore never fails and never waits. A link job waits for a place
// instead (`LifecycleProducer::push_job`): sessions are refused while the queue is full,
// jobs are delayed. A place is in use from its reservation until the consumer has taken
// the item out, or until an unused permit is destroyed.
//
// Ends. `LifecycleProducer` values are producer ends: each copy counts as one more
// producer, and so does every live permit. When the last producer end is destroyed the
// consumer receives the items still queued and then the end of the queue. Destroying
// the `LifecycleReceiver` closes the queue: reservations are refused from then on, jobs
// waiting for a place come back unqueued, and items still queued are discarded (a
// discarded job never runs). Thread-safe.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "registry/session_lifecycle_sink.hpp"

namespace kestrum {

class LifecycleQueueState;

// A unit of link work handed to the lifecycle relay: a coroutine not yet started, which
// the relay runs to its end in place. It reports its own result (over the reply it
// carries); destroying it unstarted is how a dropped job tells its caller.
struct LifecycleJob {
  boost::asio::awaitable<void> run;
};

// One element of the queue: a session's event or a link job.
using LifecycleItem = std::variant<SessionLoginEvent, SessionLogoutEvent, DataPortChangeRequest,
                                   LinkSpeedChangeRequest, LifecycleJob>;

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
  // Queues `job` once a place is free, waiting in line for one; false, the job dropped
  // unrun, when the consumer is gone (before or while waiting).
  [[nodiscard]] boost::asio::awaitable<bool> push_job(LifecycleJob job) const;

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

  // The next item, waiting for one; none once every producer end is gone and the
  // queued items have been taken.
  boost::asio::awaitable<std::optional<LifecycleItem>> pop();
  // The next item when one is queued; none otherwise (also at the end).
  [[nodiscard]] std::optional<LifecycleItem> try_pop();
  // Whether the end of the queue has been received.
  [[nodiscard]] bool ended() const noexcept { return ended_; }

private:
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

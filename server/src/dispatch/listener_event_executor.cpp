#include "dispatch/listener_event_executor.hpp"

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/task_set.hpp"
#include "protocol/shares/share.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

using LaneOperations = std::shared_ptr<const SessionEventOperations>;

asio::awaitable<void> run_event_task(LaneOperations operations, SessionEvent event) {
  (void)co_await operations->run(std::move(event), nullptr);
}

// Waits for a permit of the slot, then runs the event inside a scope holding it; the
// scope (and the permit, unless it is lent out at that moment) goes when the run ends.
// The slot is never closed, so the wait ends with a permit or this task's cancellation.
asio::awaitable<void> run_slot_event(HandlerSlot slot, LaneOperations operations,
                                     SessionEvent event) {
  SemaphorePermit permit = co_await slot.acquire();
  HandlerSlotScope scope(slot, std::move(permit));
  (void)co_await operations->run(std::move(event), &scope);
}

// The same for an event that got its permit at once.
asio::awaitable<void> run_permitted_event(HandlerSlot slot, SemaphorePermit permit,
                                          LaneOperations operations, SessionEvent event) {
  HandlerSlotScope scope(std::move(slot), std::move(permit));
  (void)co_await operations->run(std::move(event), &scope);
}

} // namespace

EventLane event_lane(const SessionEvent& event) noexcept {
  const EventLane lane = event_lane_of(event.kind());
  if (lane != EventLane::Share) {
    return lane;
  }
  const auto type = event.client_message_type();
  return type && protocol::is_share_submission_type(*type) ? EventLane::Share : EventLane::Slot;
}

asio::awaitable<ExecutorOutcome>
run_listener_event_executor(SessionEventReceiver events, std::shared_ptr<const InlineEventLane> lane,
                            asio::any_io_executor task_executor) {
  const HandlerSlot slot = lane->slot;
  // The executor's own strand: a slot event whose permit is free at once starts here,
  // inside this loop, and hands nothing to another thread unless it has to wait.
  const asio::any_io_executor own_strand = co_await asio::this_coro::executor;
  const LaneOperations operations = lane->operations;
  const auto bell = events.bell();
  TaskSet slot_events(task_executor, bell);
  TaskSet share_events(task_executor, bell);
  TaskSet direct_events(task_executor, bell);
  const std::array<TaskSet*, 3> sets{&slot_events, &share_events, &direct_events};

  for (;;) {
    for (TaskSet* set : sets) {
      if (set->reap_finished()) {
        co_return ExecutorOutcome::TaskFailed;
      }
    }
    // Read before looking at the queue: events posted before the last sender went are
    // then all visible to the look that follows.
    const bool senders_gone = events.senders_gone();
    if (auto event = events.try_take()) {
      switch (event_lane(*event)) {
      case EventLane::Inline:
        (void)co_await operations->run(std::move(*event), nullptr);
        break;
      case EventLane::Direct:
        direct_events.spawn("session-event", run_event_task(operations, std::move(*event)));
        break;
      case EventLane::Share:
        share_events.spawn("session-event", run_event_task(operations, std::move(*event)));
        break;
      case EventLane::Slot:
        if (std::optional<SemaphorePermit> permit = slot.try_acquire()) {
          slot_events.spawn_on(own_strand, "session-event",
                               run_permitted_event(slot, std::move(*permit), operations,
                                                   std::move(*event)));
        } else {
          slot_events.spawn("session-event",
                            run_slot_event(slot, operations, std::move(*event)));
        }
        break;
      }
      continue;
    }
    if (senders_gone) {
      break;
    }
    co_await bell->wait_in_place();
  }

  for (TaskSet* set : sets) {
    while (!set->empty()) {
      if (co_await set->next_end() != TaskEnd::Normal) {
        co_return ExecutorOutcome::TaskFailed;
      }
    }
  }
  co_return ExecutorOutcome::Drained;
}

} // namespace kestrum

#include "async/loop_wake_queue.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace kestrum {

namespace {

thread_local LoopWakeQueue* current_queue = nullptr;

} // namespace

boost::asio::execution_context::id LoopWakeQueue::id;

LoopWakeQueue::LoopWakeQueue(boost::asio::execution_context& context,
                             boost::asio::io_context::executor_type executor, std::size_t index)
    : boost::asio::execution_context::service(context), executor_(std::move(executor)),
      index_(index) {}

LoopWakeQueue* LoopWakeQueue::current() noexcept { return current_queue; }

LoopWakeQueue* LoopWakeQueue::current_of(const boost::asio::any_io_executor& executor) noexcept {
  if (current_queue == nullptr || !executor) {
    return nullptr;
  }
  boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
  boost::asio::execution_context& own = current_queue->executor_.context();
  return &context == &own ? current_queue : nullptr;
}

void LoopWakeQueue::enter_thread() noexcept { current_queue = this; }

void LoopWakeQueue::send(Node* node) noexcept { send_node(node, false); }

void LoopWakeQueue::send_node(Node* node, bool ordered) noexcept {
  node->next_ = nullptr;
  if (LoopWakeQueue* here = current_queue; here != nullptr && here != this) {
    here->park(*this, node, ordered);
    return;
  }
  push_chain(node, node);
}

void LoopWakeQueue::send_ordered(OrderedNode* node, std::uint64_t weight) noexcept {
  node->target_ = this;
  node->from_ = nullptr;
  node->source_ = kNoSource;
  node->weight_ = 0;
  if (LoopWakeQueue* here = current_queue; here != nullptr && here != this) {
    node->from_ = here;
    node->source_ = here->source_counter();
    Flight& flight = in_flight_[node->source_];
    // Counted before it can run: the target's decrement always follows this increment.
    flight.nodes.fetch_add(1, std::memory_order_relaxed);
    // A loop that shares its counter with others is not paced: the ring that frees a
    // waiter goes to the loop whose node ran, and another loop's weight in the shared
    // counter could keep its waiter from ever being rung.
    if (weight != 0 && here->index_ < kSourceCounters - 1) {
      node->weight_ = weight;
      flight.weight.fetch_add(weight, std::memory_order_relaxed);
      std::vector<LoopWakeQueue*>& targets = here->weighted_targets_;
      if (std::find(targets.begin(), targets.end(), this) == targets.end()) {
        targets.push_back(this);
      }
    }
  }
  send_node(node, true);
}

bool LoopWakeQueue::ordered_in_flight_from_current() const noexcept {
  const LoopWakeQueue* here = current_queue;
  if (here == nullptr || here == this) {
    return false;
  }
  // Acquire: a zero seen here means every ordered node counted so far has run, its
  // writes included, so what the caller writes now comes after them.
  return in_flight_[here->source_counter()].nodes.load(std::memory_order_acquire) != 0;
}

void LoopWakeQueue::ordered_done(LoopWakeQueue* from, std::size_t source,
                                 std::uint64_t weight) noexcept {
  if (source == kNoSource) {
    return;
  }
  Flight& flight = in_flight_[source];
  if (weight != 0) {
    // Sequentially consistent with the waiter's registration and its look (below): either
    // the waiter sees this weight gone, or this sees its wish.
    const std::uint64_t left = flight.weight.fetch_sub(weight, std::memory_order_seq_cst) - weight;
    if (left < from->room_wanted_.load(std::memory_order_seq_cst)) {
      from->room_freed();
    }
  }
  flight.nodes.fetch_sub(1, std::memory_order_release);
}

// The ring of a sending loop's room waiters, run on that loop.
class LoopWakeQueue::RoomWake final : public Node {
public:
  explicit RoomWake(LoopWakeQueue& queue) : queue_(queue) {}

private:
  void run() noexcept override {
    queue_.ring_room_waiters();
    delete this;
  }
  void discard() noexcept override { delete this; }

  LoopWakeQueue& queue_;
};

void LoopWakeQueue::room_freed() noexcept {
  // One wake-up for the waiters registered by now; a waiter that registers after this
  // asks again. Pushed at once, not parked until the target's turn ends: that turn may
  // run many more parts, and the waiter is to send on while the target still has them.
  if (room_wanted_.exchange(0, std::memory_order_acq_rel) != 0) {
    auto* wake = new RoomWake(*this);
    push_chain(wake, wake);
  }
}

void LoopWakeQueue::ring_room_waiters() noexcept {
  std::vector<RoomWaiter> waiters = std::move(room_waiters_);
  room_waiters_.clear();
  for (RoomWaiter& waiter : waiters) {
    waiter.ring(waiter.context.get());
  }
}

bool LoopWakeQueue::ordered_room(std::uint64_t bound) const noexcept {
  const std::size_t source = source_counter();
  for (const LoopWakeQueue* target : weighted_targets_) {
    if (target->in_flight_[source].weight.load(std::memory_order_seq_cst) > bound) {
      return false;
    }
  }
  return true;
}

void LoopWakeQueue::ring_on_ordered_room(std::uint64_t bound, RoomWaiter waiter) {
  const bool known =
      std::any_of(room_waiters_.begin(), room_waiters_.end(),
                  [&](const RoomWaiter& kept) { return kept.context == waiter.context; });
  if (!known) {
    room_waiters_.push_back(std::move(waiter));
  }
  // The smallest room any waiter asks for: a ring is only a hint to look again.
  const std::uint64_t wish = bound == UINT64_MAX ? bound : bound + 1;
  std::uint64_t wanted = room_wanted_.load(std::memory_order_relaxed);
  while ((wanted == 0 || wish < wanted) &&
         !room_wanted_.compare_exchange_weak(wanted, wish, std::memory_order_seq_cst,
                                             std::memory_order_relaxed)) {
  }
}

void LoopWakeQueue::OrderedNode::run() noexcept {
  LoopWakeQueue* const target = target_;
  LoopWakeQueue* const from = from_;
  const std::size_t source = source_;
  const std::uint64_t weight = weight_;
  run_ordered(); // may free the node
  target->ordered_done(from, source, weight);
}

void LoopWakeQueue::OrderedNode::discard() noexcept {
  LoopWakeQueue* const target = target_;
  LoopWakeQueue* const from = from_;
  const std::size_t source = source_;
  const std::uint64_t weight = weight_;
  discard_ordered();
  target->ordered_done(from, source, weight);
}

void LoopWakeQueue::park(LoopWakeQueue& target, Node* node, bool ordered) noexcept {
  if (closed_.load(std::memory_order_acquire)) {
    node->discard();
    return;
  }
  Parked* parked = nullptr;
  for (Parked& entry : parked_) {
    if (entry.target == &target) {
      parked = &entry;
      break;
    }
  }
  if (parked == nullptr) {
    parked = &parked_.emplace_back(Parked{&target, nullptr, nullptr});
  }
  node->next_ = parked->newest;
  parked->newest = node;
  if (parked->oldest == nullptr) {
    parked->oldest = node;
  }
  if (ordered && ++parked->ordered == kOrderedHandOverRun) {
    // The whole chain, so the target still runs everything in the order it was sent;
    // what this turn parks next follows in the next chain.
    hand_over(*parked);
  }
  if (!flush_posted_) {
    flush_posted_ = true;
    // Behind every handler queued now: the rest of this turn parks with it.
    boost::asio::post(executor_, [this] { flush_parked(); });
  }
}

void LoopWakeQueue::hand_over(Parked& entry) noexcept {
  entry.ordered = 0;
  if (entry.newest != nullptr) {
    Node* const newest = std::exchange(entry.newest, nullptr);
    Node* const oldest = std::exchange(entry.oldest, nullptr);
    entry.target->push_chain(newest, oldest);
  }
}

void LoopWakeQueue::flush_parked() noexcept {
  flush_posted_ = false;
  for (Parked& entry : parked_) {
    hand_over(entry);
  }
}

void LoopWakeQueue::push_chain(Node* newest, Node* oldest) noexcept {
  if (closed_.load(std::memory_order_acquire)) {
    discard_chain(newest);
    return;
  }
  Node* head = head_.load(std::memory_order_relaxed);
  do {
    oldest->next_ = head;
  } while (!head_.compare_exchange_weak(head, newest, std::memory_order_seq_cst,
                                        std::memory_order_relaxed));
  // The drain clears the flag before it takes the list, so a chain pushed after the take
  // always finds the flag clear and posts the next drain.
  if (!drain_posted_.exchange(true, std::memory_order_seq_cst)) {
    boost::asio::post(executor_, [this] { drain(); });
  }
}

LoopWakeQueue::Node* LoopWakeQueue::take_all_in_order() noexcept {
  Node* newest_first = head_.exchange(nullptr, std::memory_order_seq_cst);
  Node* oldest_first = nullptr;
  while (newest_first != nullptr) {
    Node* next = newest_first->next_;
    newest_first->next_ = oldest_first;
    oldest_first = newest_first;
    newest_first = next;
  }
  return oldest_first;
}

void LoopWakeQueue::drain() noexcept {
  drain_posted_.store(false, std::memory_order_seq_cst);
  Node* node = take_all_in_order();
  while (node != nullptr) {
    Node* next = node->next_;
    node->run();
    node = next;
  }
}

void LoopWakeQueue::discard_chain(Node* node) noexcept {
  while (node != nullptr) {
    Node* next = node->next_;
    node->discard();
    node = next;
  }
}

void LoopWakeQueue::shutdown() {
  closed_.store(true, std::memory_order_release);
  room_waiters_.clear();
  // Destroying a waiter may ring bells again; those nodes are discarded by the push
  // itself, and anything that slipped in before the flag is taken next round.
  for (;;) {
    bool found = false;
    for (Parked& entry : parked_) {
      if (entry.newest != nullptr) {
        found = true;
        entry.oldest = nullptr;
        entry.ordered = 0;
        discard_chain(std::exchange(entry.newest, nullptr));
      }
    }
    if (Node* node = take_all_in_order()) {
      found = true;
      discard_chain(node);
    }
    if (!found) {
      return;
    }
  }
}

} // namespace kestrum

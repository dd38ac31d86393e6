#include "async/loop_wake_queue.hpp"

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

void LoopWakeQueue::send_ordered(OrderedNode* node) noexcept {
  node->target_ = this;
  node->source_ = kNoSource;
  if (LoopWakeQueue* here = current_queue; here != nullptr && here != this) {
    node->source_ = here->source_counter();
    // Counted before it can run: the target's decrement always follows this increment.
    ordered_in_flight_[node->source_].fetch_add(1, std::memory_order_relaxed);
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
  return ordered_in_flight_[here->source_counter()].load(std::memory_order_acquire) != 0;
}

void LoopWakeQueue::ordered_done(std::size_t source) noexcept {
  if (source != kNoSource) {
    ordered_in_flight_[source].fetch_sub(1, std::memory_order_release);
  }
}

void LoopWakeQueue::OrderedNode::run() noexcept {
  LoopWakeQueue* const target = target_;
  const std::size_t source = source_;
  run_ordered(); // may free the node
  target->ordered_done(source);
}

void LoopWakeQueue::OrderedNode::discard() noexcept {
  LoopWakeQueue* const target = target_;
  const std::size_t source = source_;
  discard_ordered();
  target->ordered_done(source);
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

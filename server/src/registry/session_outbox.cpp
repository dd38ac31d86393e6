#include "registry/session_outbox.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "core/cache_line.hpp"
#include "core/saturating_count.hpp"
#include "protocol/frames/byte_block_cache.hpp"

namespace kestrum {
namespace {

constexpr std::uint64_t kMessageCost = kOutboxMessageCost;
constexpr std::uint64_t kFrameCost = 32;
constexpr std::uint64_t kMessageBytesPerSlot = 64;

// Gives back what a push that did not queue had taken: its slot and its charge.
void give_back(OutboxQueue& queue, SessionOutboxBudget* budget, std::uint64_t cost) noexcept {
  queue.give_slot();
  if (budget != nullptr) {
    budget->release(cost);
  }
}

// A push into the outbox of another loop's session, made behind the ordered hand-overs
// this loop still has in flight to that loop (loop_wake_queue.hpp): its slot and budget
// are reserved already, so on its loop only a closed queue refuses it.
class DeferredPush final : public LoopWakeQueue::OrderedNode {
public:
  DeferredPush(std::shared_ptr<OutboxQueue> queue, std::shared_ptr<SessionOutboxBudget> budget,
               std::uint64_t cost, OutboxMessage message)
      : queue_(std::move(queue)), budget_(std::move(budget)), cost_(cost),
        message_(std::move(message)) {}

  // Made on the sending loop and freed on the queue's: blocks of the byte-block cache,
  // which go back to the freeing thread. From the allocator, every such free went back to
  // the sending loop's arena under its lock, and a crowd's departure notices, sent this
  // way while a busy channel's lines were in flight, put the loops to sleep on it.
  static void* operator new(std::size_t bytes) { return protocol::take_byte_block(bytes); }
  static void operator delete(void* push, std::size_t bytes) noexcept {
    protocol::give_byte_block(push, bytes);
  }

private:
  void run_ordered() noexcept override {
    if (!queue_->try_push_or_keep(message_)) {
      give_back(*queue_, budget_.get(), cost_);
    }
    delete this;
  }
  void discard_ordered() noexcept override { delete this; }

  std::shared_ptr<OutboxQueue> queue_;
  std::shared_ptr<SessionOutboxBudget> budget_;
  std::uint64_t cost_;
  OutboxMessage message_;
};

// Queues `message` into a slot already taken (and `cost` charged): at once, or behind
// this loop's ordered hand-overs to the queue's loop. False when the queue refused it
// at once (closed); the caller gives the slot and the charge back then.
bool push_into_taken_slot(const std::shared_ptr<OutboxQueue>& queue,
                          const std::shared_ptr<SessionOutboxBudget>& budget, std::uint64_t cost,
                          OutboxMessage& message) {
  if (LoopWakeQueue* home = queue->home_loop();
      home != nullptr && home->ordered_in_flight_from_current()) {
    // A session that has already ended is told now, as a push at once would be.
    if (!queue->is_open()) {
      return false;
    }
    home->send_ordered(new DeferredPush(queue, budget, cost, std::move(message)));
    return true;
  }
  return queue->try_push_or_keep(message);
}

} // namespace

std::uint64_t outbox_message_cost(const OutboxMessage& message) noexcept {
  std::uint64_t cost = kMessageCost;
  for (const protocol::SharedBytes& frame : message.frames) {
    cost = saturating_add(cost, outbox_frame_cost(frame.size()));
  }
  return cost;
}

std::uint64_t outbox_one_frame_cost(std::uint64_t frame_bytes) noexcept {
  return saturating_add(kMessageCost, outbox_frame_cost(frame_bytes));
}

std::uint64_t outbox_frame_cost(std::uint64_t frame_bytes) noexcept {
  return saturating_add(frame_bytes, kFrameCost);
}

std::uint64_t outbox_message_bytes(const OutboxMessage& message) noexcept {
  std::uint64_t bytes = 0;
  for (const protocol::SharedBytes& frame : message.frames) {
    bytes = saturating_add(bytes, frame.size());
  }
  return bytes;
}

void OutboxRunTake::took(const OutboxMessage& message) noexcept {
  if (message.kind != OutboxMessage::Kind::Frames) {
    ended_ = true;
    return;
  }
  bytes_ = saturating_add(bytes_, outbox_message_bytes(message));
}

bool SessionOutboxBudget::try_reserve(std::uint64_t cost) noexcept {
  std::uint64_t current = used_.load(std::memory_order_acquire);
  for (;;) {
    std::uint64_t next = cost;
    // An empty outbox admits any one message, however large.
    if (current != 0) {
      next = saturating_add(current, cost);
      if (next > limit_) {
        return false;
      }
    }
    if (used_.compare_exchange_weak(current, next, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      return true;
    }
  }
}

void SessionOutboxBudget::charge_unchecked(std::uint64_t cost) noexcept {
  std::uint64_t current = used_.load(std::memory_order_acquire);
  while (!used_.compare_exchange_weak(current, saturating_add(current, cost),
                                      std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

OutboxQueue::OutboxQueue(const boost::asio::any_io_executor& executor, std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), home_loop_(LoopWakeQueue::current_of(executor)) {}

bool OutboxQueue::try_push_or_keep(OutboxMessage& item) {
  {
    std::lock_guard lock(mutex_);
    if (!open_ || items_.size() >= capacity_) {
      return false;
    }
    items_.push_back(std::move(item));
  }
  wake_.ring();
  return true;
}

std::optional<OutboxMessage> OutboxQueue::try_pop() {
  // No slot occupied: nothing is queued, and a push that comes after this look rings the
  // bell. The session looks here between every two reads, and a look under the lock
  // would wait for the senders that are filling the queue from other loops.
  if (occupied_slots() == 0) {
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  if (!open_ || items_.empty()) {
    return std::nullopt;
  }
  return items_.take_front();
}

std::size_t OutboxQueue::try_pop_run(std::span<OutboxMessage> into, OutboxRunTake& run) {
  std::size_t taken = 0;
  if (occupied_slots() == 0) {
    return 0;
  }
  std::lock_guard lock(mutex_);
  if (!open_) {
    return 0;
  }
  while (taken < into.size() && run.wants_more() && !items_.empty()) {
    into[taken] = std::move(items_.front());
    items_.pop_front();
    run.took(into[taken]);
    ++taken;
  }
  return taken;
}

boost::asio::awaitable<std::optional<OutboxMessage>> OutboxQueue::pop() {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto bell = std::make_shared<WakeBell>(executor);
  attach(bell);
  for (;;) {
    std::optional<OutboxMessage> item = try_pop();
    if (item || !is_open()) {
      co_return item;
    }
    const boost::system::error_code error = co_await bell->wait_code();
    if (error) {
      co_return std::nullopt;
    }
  }
}

void OutboxQueue::attach(std::shared_ptr<WakeBell> bell) { wake_.set(std::move(bell)); }

void OutboxQueue::close() {
  OutboxRing discarded;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    discarded = std::move(items_);
  }
  wake_.ring();
  // `discarded` goes here, outside the lock: a message may carry signals of its own.
}

bool OutboxQueue::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool OutboxQueue::try_take_slot() noexcept {
  std::size_t current = occupied_.load(std::memory_order_acquire);
  for (;;) {
    if (current >= capacity_) {
      return false;
    }
    if (occupied_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      return true;
    }
  }
}

void OutboxQueue::give_slots(std::size_t count) noexcept {
  std::size_t current = occupied_.load(std::memory_order_acquire);
  while (current != 0 &&
         !occupied_.compare_exchange_weak(current, current < count ? 0 : current - count,
                                          std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

void SessionOutboxBudget::release(std::uint64_t cost) noexcept {
  std::uint64_t current = used_.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t next = current < cost ? 0 : current - cost;
    if (used_.compare_exchange_weak(current, next, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      return;
    }
  }
}

OutboxSendResult try_send_within_byte_budget(const BudgetedSender& sender, OutboxMessage message) {
  if (!sender.queue_) {
    return {OutboxSendStatus::Closed, std::move(message)};
  }
  const std::uint64_t cost = outbox_message_cost(message);
  if (sender.budget_ && !sender.budget_->try_reserve(cost)) {
    // A closed outbox keeps the budget its discarded messages held: without this look a
    // sender to a session that ended would be told Full for ever instead of Closed.
    const OutboxSendStatus status =
        sender.queue_->is_open() ? OutboxSendStatus::Full : OutboxSendStatus::Closed;
    return {status, std::move(message)};
  }
  if (sender.queue_->try_take_slot()) {
    if (push_into_taken_slot(sender.queue_, sender.budget_, cost, message)) {
      return {OutboxSendStatus::Sent, std::nullopt};
    }
    sender.queue_->give_slot();
  }
  if (sender.budget_) {
    sender.budget_->release(cost);
  }
  const OutboxSendStatus status =
      sender.queue_->is_open() ? OutboxSendStatus::Full : OutboxSendStatus::Closed;
  return {status, std::move(message)};
}

std::expected<OutboxSlotPermit, OutboxSendStatus> BudgetedSender::reserve_slot() const {
  if (!queue_ || !queue_->is_open()) {
    return std::unexpected(OutboxSendStatus::Closed);
  }
  if (!queue_->try_take_slot()) {
    return std::unexpected(OutboxSendStatus::Full);
  }
  return OutboxSlotPermit(queue_, budget_);
}

OutboxSlotPermit& OutboxSlotPermit::operator=(OutboxSlotPermit&& other) noexcept {
  if (this != &other) {
    if (queue_) {
      queue_->give_slot();
    }
    queue_ = std::move(other.queue_);
    budget_ = std::move(other.budget_);
  }
  return *this;
}

OutboxSlotPermit::~OutboxSlotPermit() {
  if (queue_) {
    queue_->give_slot();
  }
}

void force_push_to_terminal(OutboxSlotPermit permit, OutboxMessage message) {
  std::shared_ptr<OutboxQueue> queue = std::move(permit.queue_);
  std::shared_ptr<SessionOutboxBudget> budget = std::move(permit.budget_);
  if (!queue) {
    return;
  }
  const std::uint64_t cost = outbox_message_cost(message);
  if (budget) {
    budget->charge_unchecked(cost);
  }
  // The slot is ours, so only a closed queue refuses.
  if (!push_into_taken_slot(queue, budget, cost, message)) {
    give_back(*queue, budget.get(), cost);
  }
}

BudgetedReceiver& BudgetedReceiver::operator=(BudgetedReceiver&& other) noexcept {
  if (this != &other) {
    if (queue_) {
      queue_->close();
    }
    queue_ = std::move(other.queue_);
    budget_ = std::move(other.budget_);
  }
  return *this;
}

BudgetedReceiver::~BudgetedReceiver() {
  if (queue_) {
    queue_->close();
  }
}

boost::asio::awaitable<std::optional<OutboxMessage>> BudgetedReceiver::recv() {
  std::optional<OutboxMessage> message = co_await queue_->pop();
  if (message) {
    queue_->give_slot();
  }
  if (message && budget_) {
    budget_->release(outbox_message_cost(*message));
  }
  co_return message;
}

std::optional<OutboxMessage> BudgetedReceiver::try_recv() {
  std::optional<OutboxMessage> message = queue_->try_pop();
  if (message) {
    queue_->give_slot();
  }
  if (message && budget_) {
    budget_->release(outbox_message_cost(*message));
  }
  return message;
}

std::size_t BudgetedReceiver::try_recv_run(std::span<OutboxMessage> into, OutboxRunTake& run) {
  const std::size_t taken = queue_->try_pop_run(into, run);
  if (taken == 0) {
    return 0;
  }
  queue_->give_slots(taken);
  if (budget_) {
    std::uint64_t cost = 0;
    for (const OutboxMessage& message : into.first(taken)) {
      cost = saturating_add(cost, outbox_message_cost(message));
    }
    budget_->release(cost);
  }
  return taken;
}

std::pair<BudgetedSender, BudgetedReceiver> make_session_outbox(boost::asio::any_io_executor executor,
                                                                std::uint64_t byte_limit) {
  const std::uint64_t slots = byte_limit / kMessageBytesPerSlot;
  // One allocation for both, its start on a cache line: every send and every take
  // changes the budget, the slot count, the lock and the ring, and a sender's loop and
  // the writer's loop then pass one line between them instead of three or four.
  struct alignas(kCacheLineBytes) Outbox {
    Outbox(boost::asio::any_io_executor executor, std::uint64_t slots, std::uint64_t byte_limit)
        : budget(byte_limit), queue(executor, slots) {}
    SessionOutboxBudget budget;
    OutboxQueue queue;
  };
  auto outbox = std::make_shared<Outbox>(std::move(executor), slots == 0 ? 1 : slots, byte_limit);
  std::shared_ptr<OutboxQueue> queue(outbox, &outbox->queue);
  std::shared_ptr<SessionOutboxBudget> budget(outbox, &outbox->budget);
  return {BudgetedSender(queue, budget), BudgetedReceiver(queue, budget)};
}

} // namespace kestrum

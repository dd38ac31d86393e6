#include "session_outbox.hpp"

#include <limits>

namespace kestrum {
namespace {

constexpr std::uint64_t kMessageCost = 64;
constexpr std::uint64_t kFrameCost = 32;
constexpr std::uint64_t kMessageBytesPerSlot = 64;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

} // namespace

std::uint64_t outbox_message_cost(const OutboxMessage& message) noexcept {
  std::uint64_t cost = kMessageCost;
  for (const protocol::SharedBytes& frame : message.frames) {
    cost = saturating_add(cost, saturating_add(frame.size(), kFrameCost));
  }
  return cost;
}

std::uint64_t outbox_message_bytes(const OutboxMessage& message) noexcept {
  std::uint64_t bytes = 0;
  for (const protocol::SharedBytes& frame : message.frames) {
    bytes = saturating_add(bytes, frame.size());
  }
  return bytes;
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
    return {OutboxSendStatus::Full, std::move(message)};
  }
  if (sender.queue_->try_push_or_keep(message)) {
    return {OutboxSendStatus::Sent, std::nullopt};
  }
  if (sender.budget_) {
    sender.budget_->release(cost);
  }
  const OutboxSendStatus status =
      sender.queue_->is_open() ? OutboxSendStatus::Full : OutboxSendStatus::Closed;
  return {status, std::move(message)};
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
  if (message && budget_) {
    budget_->release(outbox_message_cost(*message));
  }
  co_return message;
}

std::optional<OutboxMessage> BudgetedReceiver::try_recv() {
  std::optional<OutboxMessage> message = queue_->try_pop();
  if (message && budget_) {
    budget_->release(outbox_message_cost(*message));
  }
  return message;
}

std::pair<BudgetedSender, BudgetedReceiver> make_session_outbox(boost::asio::any_io_executor executor,
                                                                std::uint64_t byte_limit) {
  const std::uint64_t slots = byte_limit / kMessageBytesPerSlot;
  auto queue = std::make_shared<OutboxQueue>(std::move(executor), slots == 0 ? 1 : slots);
  auto budget = std::make_shared<SessionOutboxBudget>(byte_limit);
  return {BudgetedSender(queue, budget), BudgetedReceiver(queue, budget)};
}

} // namespace kestrum

#include "runtime/handler_slot.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace kestrum {

namespace {

AsyncSemaphore make_slot_semaphore(std::uint64_t permits) {
  auto semaphore = AsyncSemaphore::create(permits);
  if (!semaphore) {
    throw std::invalid_argument(std::string(error_text(semaphore.error())));
  }
  return std::move(*semaphore);
}

} // namespace

HandlerSlot::HandlerSlot(std::uint64_t permits) : semaphore_(make_slot_semaphore(permits)) {}

boost::asio::awaitable<SemaphorePermit> HandlerSlot::acquire() const {
  std::optional<SemaphorePermit> permit = co_await semaphore_.acquire();
  if (!permit) {
    throw std::logic_error("event handler slots are never closed");
  }
  co_return std::move(*permit);
}

std::optional<HandlerSlot> HandlerSlot::suspend_current(HandlerSlotScope* scope) {
  if (scope == nullptr) {
    return std::nullopt;
  }
  SemaphorePermit lent;
  {
    const std::lock_guard lock(scope->mutex_);
    lent = std::move(scope->permit_);
  }
  if (!lent.held()) {
    return std::nullopt;
  }
  lent.release();
  return scope->slot_;
}

void HandlerSlot::resume(HandlerSlotScope* scope, SemaphorePermit permit) {
  if (scope == nullptr) {
    return;
  }
  const std::lock_guard lock(scope->mutex_);
  scope->permit_ = std::move(permit);
}

bool HandlerSlotScope::holds_permit() const {
  const std::lock_guard lock(mutex_);
  return permit_.held();
}

} // namespace kestrum

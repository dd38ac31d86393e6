#include "service/session_capacity_limit.hpp"

#include <utility>

namespace kestrum {

std::expected<std::shared_ptr<SessionCapacityLimit>, SessionLimitError>
SessionCapacityLimit::create(std::uint64_t limit) {
  auto config = with_session_limit(SessionLimitConfig{}, limit);
  if (!config) {
    return std::unexpected(config.error());
  }
  return std::make_shared<SessionCapacityLimit>(std::move(*config->limiter),
                                                std::move(config->limit_cell));
}

SessionCapacityLimit::SessionCapacityLimit(AsyncSemaphore permits, SharedSessionFigure limit_cell)
    : permits_(std::move(permits)), limit_(std::move(limit_cell)) {}

void SessionCapacityLimit::resize(std::uint64_t limit) {
  if (limit == 0 || limit > kMaxSessionLimit) {
    return;
  }
  const std::lock_guard lock(mutex_);
  const std::uint64_t old = limit_->load();
  if (limit > old) {
    permits_.add_permits(limit - old);
  } else if (limit < old) {
    (void)permits_.withhold_permits(old - limit);
  }
  limit_->store(limit);
}

std::uint64_t SessionCapacityLimit::current() const {
  const std::lock_guard lock(mutex_);
  return limit_->load();
}

} // namespace kestrum

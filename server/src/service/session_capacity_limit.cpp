#include "service/session_capacity_limit.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "platform/file_limits.hpp"

namespace kestrum {
namespace {

void reserve_descriptors_for(std::uint64_t limit) {
  const std::uint64_t wanted = limit + kDescriptorsBesideSessions;
  if (auto reserved = reserve_descriptor_table(wanted); !reserved) {
    DiagnosticLine("KESTRUM_DESCRIPTOR_TABLE_DEGRADED")
        .field("wanted", wanted)
        .field("error", reserved.error().message())
        .emit();
  }
}

} // namespace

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
    : permits_(std::move(permits)), limit_(std::move(limit_cell)) {
  reserve_descriptors_for(limit_->load());
}

void SessionCapacityLimit::resize(std::uint64_t limit) {
  if (limit == 0 || limit > kMaxSessionLimit) {
    return;
  }
  // Outside the lock, which readers of the limit take: growing the table may wait for
  // the kernel. Two resizes at once at worst both reserve, which grows it once.
  if (limit > current()) {
    reserve_descriptors_for(limit);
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

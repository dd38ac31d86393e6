#include "service/session_limit_config.hpp"

#include <utility>

#include <fmt/format.h>

namespace kestrum {

std::string error_text(const SessionLimitError& error) {
  if (error.kind == SessionLimitError::Kind::Zero) {
    return "session limit must be at least 1";
  }
  return fmt::format("session limit {} exceeds the largest allowed value {}", error.requested,
                     error.largest);
}

std::string error_debug(const SessionLimitError& error) {
  if (error.kind == SessionLimitError::Kind::Zero) {
    return "Zero";
  }
  return fmt::format("TooLarge {{ requested: {}, largest: {} }}", error.requested, error.largest);
}

std::expected<SessionLimitConfig, SessionLimitError> with_session_limit(SessionLimitConfig config,
                                                                        std::uint64_t limit) {
  if (limit == 0) {
    return std::unexpected(SessionLimitError{SessionLimitError::Kind::Zero, 0, 0});
  }
  auto semaphore = AsyncSemaphore::create(limit);
  if (limit > kMaxSessionLimit || !semaphore) {
    return std::unexpected(
        SessionLimitError{SessionLimitError::Kind::TooLarge, limit, kMaxSessionLimit});
  }
  config.limiter = *semaphore;
  config.limit_cell = std::make_shared<std::atomic<std::uint64_t>>(limit);
  return config;
}

} // namespace kestrum

#pragma once

// SessionLimitConfig: the session limit that the service start builds for the session
// capacity limit (session_capacity_limit.hpp), and `with_session_limit`, the builder
// step that fills it: it takes the configuration by value and returns it, or refuses.
//
// The limiter admits one session per permit. The limit cell is a shared cell, so every
// holder of the configuration sees the same figure. Thread-safe as its members are; the
// record itself is a plain value.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/async_semaphore.hpp"

namespace kestrum {

using SharedSessionFigure = std::shared_ptr<std::atomic<std::uint64_t>>;

struct SessionLimitConfig {
  std::optional<AsyncSemaphore> limiter;
  SharedSessionFigure limit_cell; // the configured limit N
};

// Why a configured session limit is refused. A struct with a `kind`; `requested` and
// `largest` are set for TooLarge only.
struct SessionLimitError {
  enum class Kind : std::uint8_t {
    Zero = 0,     // "session limit must be at least 1"
    TooLarge = 1, // "session limit <requested> exceeds the largest allowed value <largest>"
  };
  Kind kind = Kind::Zero;
  std::uint64_t requested = 0;
  std::uint64_t largest = 0;

  friend bool operator==(const SessionLimitError&, const SessionLimitError&) = default;
};

[[nodiscard]] std::string error_text(const SessionLimitError& error);
// "Zero", or "TooLarge { requested: N, largest: M }".
[[nodiscard]] std::string error_debug(const SessionLimitError& error);

// The largest session limit: what one semaphore can count, 2^61 - 1.
inline constexpr std::uint64_t kMaxSessionLimit = AsyncSemaphore::max_permits;

// Installs a new semaphore of `limit` permits and a new limit cell holding `limit`.
// Refuses 0 (Zero) and anything above kMaxSessionLimit (TooLarge); `config` is then
// dropped.
[[nodiscard]] std::expected<SessionLimitConfig, SessionLimitError>
with_session_limit(SessionLimitConfig config, std::uint64_t limit);

} // namespace kestrum

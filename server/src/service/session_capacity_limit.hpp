#pragma once

// SessionCapacityLimit: the number of client connections served at once. The accept
// loop takes one permit of its semaphore per accepted connection and holds it for the
// connection's life; a connection that finds no permit free is refused. The service
// start creates it from the runtime settings' session limit and installs it as the
// settings control's session limiter, so every settings change resizes it in place;
// the server counters read `current` as the capacity.
//
// Resizing never closes a running connection. Growing frees the new permits at once;
// shrinking removes the permits free right now and withholds the missing ones as
// connections end, so the usable permits settle at the new limit. A limit of 0, or above
// kMaxSessionLimit, is ignored.
//
// The process's descriptor table is grown to hold the limit's sockets and
// kDescriptorsBesideSessions more when the limiter is made and whenever the limit
// grows (platform/file_limits.hpp, reserve_descriptor_table): grown by the accepts of a
// burst of logins instead, the table would stall the accepting loop at every doubling.
// A table that cannot be grown is written once per attempt as
// "KESTRUM_DESCRIPTOR_TABLE_DEGRADED wanted=<count> error=<text>" and only leaves the
// growth to the accepts.
//
// Thread-safe: resizes are serialised by the limiter's own lock; acquiring and releasing
// permits takes only the semaphore's.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>

#include "async/async_semaphore.hpp"
#include "service/session_limit_config.hpp"
#include "settings/open_nap_settings_control.hpp"

namespace kestrum {

// Descriptors the server holds beside its sessions' sockets: listeners, databases, the
// event loops' and the pool's own, links, administration connections, and connections
// accepted beyond the limit until they are refused.
inline constexpr std::uint64_t kDescriptorsBesideSessions = 1024;

class SessionCapacityLimit final : public SessionLimiter {
public:
  // A limiter of `limit` permits with its own limit cell. Zero or TooLarge as
  // with_session_limit refuses them.
  [[nodiscard]] static std::expected<std::shared_ptr<SessionCapacityLimit>, SessionLimitError>
  create(std::uint64_t limit);
  // A limiter over a semaphore and a limit cell the start already made (the cell holds
  // the limit the semaphore was created with).
  SessionCapacityLimit(AsyncSemaphore permits, SharedSessionFigure limit_cell);

  void resize(std::uint64_t limit);
  void set_limit(std::uint64_t max_sessions) override { resize(max_sessions); }
  [[nodiscard]] std::uint64_t current() const;

  [[nodiscard]] const AsyncSemaphore& permits() const noexcept { return permits_; }
  [[nodiscard]] const SharedSessionFigure& limit_cell() const noexcept { return limit_; }

private:
  mutable std::mutex mutex_;
  AsyncSemaphore permits_;
  SharedSessionFigure limit_;
};

} // namespace kestrum

/*
 * Checks the limits of a client listener and builds the context from them, or reports the first
 * check that failed. Timeouts are cut to whole milliseconds and kept in a shared atomic, and the
 * conversions clamp at their maximum instead of wrapping. The same error can be rendered as a
 * sentence or as the name of its kind.
 */
#include "session/open_nap_listener_context.hpp"

#include <limits>
#include <string>

#include "protocol/frames/frame.hpp"

namespace kestrum {

std::uint64_t saturating_millis(SettingsDuration duration) noexcept {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t fraction = duration.nanoseconds / 1'000'000U;
  // The limit is found by division so that the test itself cannot overflow. For 2 seconds and
  // 1,999,999 nanoseconds the fraction is 1 and the result 2001.
  if (duration.seconds > (kMax - fraction) / 1000) {
    return kMax;
  }
  return duration.seconds * 1000 + fraction;
}

std::expected<OpenNapListenerContext, ListenerConfigError>
OpenNapListenerContext::create(std::uint64_t max_payload, std::uint64_t max_buffered_bytes,
                               std::uint64_t read_buffer_bytes, SettingsDuration login_timeout) {
  using K = ListenerConfigError::Kind;
  constexpr std::uint64_t kSizeMax = std::numeric_limits<std::size_t>::max();
  // The range tests must stay ahead of the casts: where size_t is narrower than 64 bits, a huge
  // value could otherwise be cut down to one that the decoder accepts. The decoder made here only
  // tests the limits and is dropped at once.
  if (max_payload > kSizeMax || max_buffered_bytes > kSizeMax ||
      !protocol::FrameDecoder::create(
           protocol::FrameLimits{static_cast<std::size_t>(max_payload),
                                 static_cast<std::size_t>(max_buffered_bytes)})
           .has_value()) {
    return std::unexpected(ListenerConfigError{K::FrameLimits});
  }
  if (read_buffer_bytes == 0) {
    return std::unexpected(ListenerConfigError{K::ZeroFrameBound});
  }
  if (read_buffer_bytes > max_buffered_bytes) {
    return std::unexpected(
        ListenerConfigError{K::FrameBoundAboveBuffer, read_buffer_bytes, max_buffered_bytes});
  }
  if (read_buffer_bytes >= 65540) {
    return std::unexpected(ListenerConfigError{K::FrameBoundTooLarge});
  }
  if (login_timeout.is_zero()) {
    return std::unexpected(ListenerConfigError{K::ZeroLoginTimeout});
  }
  OpenNapListenerContext context;
  context.login_timeout_ms =
      std::make_shared<std::atomic<std::uint64_t>>(saturating_millis(login_timeout));
  context.session_outbox_limit = max_buffered_bytes;
  context.max_payload = max_payload;
  context.max_buffered_bytes = max_buffered_bytes;
  context.read_buffer_bytes = read_buffer_bytes;
  return context;
}

std::string error_text(const ListenerConfigError& error) {
  using K = ListenerConfigError::Kind;
  switch (error.kind) {
  case K::FrameLimits:
    return "listener frame limits are invalid";
  case K::ZeroFrameBound:
    return "listener frame bound is zero";
  case K::FrameBoundAboveBuffer:
    return "listener frame bound " + std::to_string(error.frame_bound) +
           " is larger than the buffer bound " + std::to_string(error.buffer_bound);
  case K::FrameBoundTooLarge:
    return "listener frame bound is 65540 or more";
  case K::ZeroLoginTimeout:
    return "listener login timeout is zero";
  }
  // Reached only by a kind value outside the enumerators, which then reads like FrameLimits.
  return "listener frame limits are invalid";
}

std::string error_debug(const ListenerConfigError& error) {
  using K = ListenerConfigError::Kind;
  switch (error.kind) {
  case K::FrameLimits:
    return "FrameLimits";
  case K::ZeroFrameBound:
    return "ZeroFrameBound";
  case K::FrameBoundAboveBuffer:
    return "FrameBoundAboveBuffer(" + std::to_string(error.frame_bound) + ", " +
           std::to_string(error.buffer_bound) + ")";
  case K::FrameBoundTooLarge:
    return "FrameBoundTooLarge";
  case K::ZeroLoginTimeout:
    return "ZeroLoginTimeout";
  }
  return "FrameLimits";
}

std::chrono::milliseconds OpenNapListenerContext::login_timeout() const noexcept {
  // A missing handle counts as 0 ms. The clamp below comes before the signed cast, so a saturated
  // value stays the largest duration and does not turn negative.
  const std::uint64_t millis = login_timeout_ms ? login_timeout_ms->load() : 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(millis > kMax ? kMax : millis));
}

void decrement_task_count(std::atomic<std::uint64_t>& count) noexcept {
  std::uint64_t current = count.load();
  // A failed exchange reloads current, so each retry tests the newest count for zero before it
  // subtracts. The weak form may also fail for no reason, which the loop absorbs.
  while (current != 0 && !count.compare_exchange_weak(current, current - 1)) {
  }
}

} // namespace kestrum

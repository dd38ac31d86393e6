/*
 * Clamps unsigned counts to the steady clock's range before they become signed durations, and adds
 * a duration to a time point without overflow.
 */
#include "core/saturating_duration.hpp"

namespace kestrum {

std::chrono::milliseconds max_timer_duration() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::duration::max());
}

std::chrono::milliseconds saturating_millis(std::uint64_t millis) noexcept {
  const auto limit = static_cast<std::uint64_t>(max_timer_duration().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(millis < limit ? millis : limit));
}

std::chrono::milliseconds saturating_seconds(std::uint64_t seconds) noexcept {
  const auto limit = static_cast<std::uint64_t>(max_timer_duration().count());
  // Compared before multiplying, so that seconds * 1000 cannot wrap: with nanosecond ticks the
  // limit is 9223372036854 ms, and 9223372036 s already gives the maximum.
  if (seconds >= limit / 1000) {
    return max_timer_duration();
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

std::chrono::steady_clock::time_point
saturating_deadline(std::chrono::steady_clock::time_point now,
                    std::chrono::milliseconds after) noexcept {
  using Clock = std::chrono::steady_clock;
  if (after <= std::chrono::milliseconds::zero()) {
    return now;
  }
  const Clock::duration step = after >= max_timer_duration()
                                   ? Clock::duration::max()
                                   : std::chrono::duration_cast<Clock::duration>(after);
  // The room left is computed only for a positive now: for a negative one the subtraction would
  // itself overflow, while now + step cannot pass the maximum.
  if (now.time_since_epoch() > Clock::duration::zero() && step > Clock::time_point::max() - now) {
    return Clock::time_point::max();
  }
  return now + step;
}

} // namespace kestrum

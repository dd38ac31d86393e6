#pragma once

// Saturating conversions for durations read from documents.
//
// Documents hold durations as any u64 count of milliseconds or seconds. Turning such a
// count into a timer or deadline must not overflow: the durations here saturate at the
// longest span the steady clock can still add to its present time (about 292 years for
// its nanosecond ticks), so `timer.expires_after(saturating_millis(n))` and
// `saturating_deadline(now, ...)` are safe for every n. Pure functions.

#include <chrono>
#include <cstdint>

namespace kestrum {

// The longest duration handed out: the steady clock's maximum, in whole milliseconds.
[[nodiscard]] std::chrono::milliseconds max_timer_duration() noexcept;

[[nodiscard]] std::chrono::milliseconds saturating_millis(std::uint64_t millis) noexcept;
[[nodiscard]] std::chrono::milliseconds saturating_seconds(std::uint64_t seconds) noexcept;

// now + after, or the clock's largest time point when that would overflow; a
// negative `after` gives now.
[[nodiscard]] std::chrono::steady_clock::time_point
saturating_deadline(std::chrono::steady_clock::time_point now,
                    std::chrono::milliseconds after) noexcept;

} // namespace kestrum

#pragma once

// The host's local time zone, as the C library's time-zone conversion reports it (the
// TZ environment variable, else /etc/localtime).

#include <cstdint>
#include <optional>

namespace kestrum {

// The offset of local time from UTC, in seconds east of UTC, at the instant `unix_seconds`
// (so daylight saving time is taken into account for that instant); none when the
// conversion fails, e.g. for an instant outside the range the C library can convert.
// Thread-safe.
[[nodiscard]] std::optional<std::int64_t> local_offset_at(std::int64_t unix_seconds) noexcept;

} // namespace kestrum

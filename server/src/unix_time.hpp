#pragma once

// The wall clock as whole seconds since 1970-01-01 00:00:00 UTC.

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrum {

// None when the system clock reads a time before 1970.
[[nodiscard]] inline std::optional<std::uint64_t> unix_now() noexcept {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  if (seconds < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(seconds);
}

} // namespace kestrum

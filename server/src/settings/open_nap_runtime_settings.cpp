/*
 * Converts a settings duration back to milliseconds, checking for overflow.
 */
#include "settings/open_nap_runtime_settings.hpp"

#include <limits>

namespace kestrum {

std::optional<std::uint64_t> SettingsDuration::whole_millis() const noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t below_second = nanoseconds / 1'000'000U;
  // Tested before multiplying, which would wrap: 18446744073709551 seconds fit with 615 ms, not
  // with 616.
  if (seconds > (kMax - below_second) / 1000) {
    return std::nullopt;
  }
  return seconds * 1000 + below_second;
}

} // namespace kestrum

/*
 * Converts the instant with localtime_r, which fills the caller's own tm, and returns the UTC
 * offset found there.
 */
#include "core/timezone.hpp"

#include <ctime>
#include <limits>

namespace kestrum {

std::optional<std::int64_t> local_offset_at(std::int64_t unix_seconds) noexcept {
  // A narrower time_t would change the value in the cast below, so the range is tested first.
  if constexpr (sizeof(std::time_t) < sizeof(std::int64_t)) {
    if (unix_seconds > std::numeric_limits<std::time_t>::max() ||
        unix_seconds < std::numeric_limits<std::time_t>::min()) {
      return std::nullopt;
    }
  }
  const auto instant = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (::localtime_r(&instant, &local) == nullptr) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(local.tm_gmtoff);
}

} // namespace kestrum

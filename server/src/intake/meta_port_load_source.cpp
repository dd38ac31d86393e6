/*
 * Reads the two bound count functions one after the other and narrows their unsigned results to
 * signed figures.
 */
#include "intake/meta_port_load_source.hpp"

#include <algorithm>
#include <limits>

namespace kestrum {

namespace {

std::int64_t clamped(std::uint64_t value) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Limiting before the cast keeps 2^63 from turning negative.
  return static_cast<std::int64_t>(std::min(value, max));
}

} // namespace

MetaPortLoad MetaPortLoadSource::current_load() const {
  return {clamped(session_count_()), clamped(counter_value_())};
}

} // namespace kestrum

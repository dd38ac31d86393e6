/*
 * Turns a join origin into a static name for log lines.
 */
#include "channels/join_origin.hpp"

namespace kestrum {

std::string_view join_origin_name(JoinOrigin origin) noexcept {
  switch (origin) {
  case JoinOrigin::Client:
    return "Client";
  case JoinOrigin::ForceEnter:
    return "ForceEnter";
  case JoinOrigin::Confinement:
    return "Confinement";
  }
  // Reached only by a value outside the enumerators.
  return "Client";
}

} // namespace kestrum

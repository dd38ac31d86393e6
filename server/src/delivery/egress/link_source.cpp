/*
 * Renders each part of a link's identity as a tagged number for logs, such as LinkGeneration(7).
 */
#include "delivery/egress/link_source.hpp"

#include <fmt/format.h>

namespace kestrum {

std::string debug_text(LegacyServerHandle handle) {
  return fmt::format("LegacyServerHandle({})", handle.value);
}

std::string debug_text(LinkGeneration generation) {
  return fmt::format("LinkGeneration({})", generation.value);
}

} // namespace kestrum

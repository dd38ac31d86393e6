#include "links/registry/link_fanout.hpp"

namespace kestrum {

std::string_view error_text(LinkFanoutError error) noexcept {
  switch (error) {
  case LinkFanoutError::FrameNotPreparable:
    return "a frame of the batch cannot be prepared for a link's dialect";
  }
  return "unknown link fan-out error";
}

std::string_view error_debug(LinkFanoutError error) noexcept {
  switch (error) {
  case LinkFanoutError::FrameNotPreparable:
    return "FrameNotPreparable";
  }
  return "Unknown";
}

} // namespace kestrum

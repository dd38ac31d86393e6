/*
 * Turns a broadcast failure into fixed text, a sentence or a bare name for log lines; both are
 * views of string literals, so they never dangle.
 */
#include "links/link_broadcast_error.hpp"

namespace kestrum {

std::string_view error_text(LinkBroadcastError error) noexcept {
  switch (error) {
  case LinkBroadcastError::EncodingUnavailable:
    return "link broadcast text cannot be encoded";
  case LinkBroadcastError::PayloadTooLarge:
    return "link broadcast payload is too large";
  case LinkBroadcastError::RuntimeUnavailable:
    return "link runtime is unavailable";
  }
  // Reached only by a value that is no enumerator, such as a cast 7, which reads as
  // RuntimeUnavailable.
  return "link runtime is unavailable";
}

std::string_view error_debug(LinkBroadcastError error) noexcept {
  switch (error) {
  case LinkBroadcastError::EncodingUnavailable:
    return "EncodingUnavailable";
  case LinkBroadcastError::PayloadTooLarge:
    return "PayloadTooLarge";
  case LinkBroadcastError::RuntimeUnavailable:
    return "RuntimeUnavailable";
  }
  return "RuntimeUnavailable";
}

} // namespace kestrum

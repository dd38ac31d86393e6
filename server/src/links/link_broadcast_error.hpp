#pragma once

// LinkBroadcastError: why a broadcast to the linked servers failed. Its debug names are
// what the log lines of the callers print ("OPENNAP_FLOODER_LINK_BROADCAST_DEGRADED
// error=<name>", "KESTRUM_SHUTDOWN_DEGRADED link-notify error=<name>").

#include <cstdint>
#include <string_view>

namespace kestrum {

enum class LinkBroadcastError : std::uint8_t {
  EncodingUnavailable, // "link broadcast text cannot be encoded"
  PayloadTooLarge,     // "link broadcast payload is too large"
  RuntimeUnavailable,  // "link runtime is unavailable"
};

[[nodiscard]] std::string_view error_text(LinkBroadcastError error) noexcept;
// "EncodingUnavailable", "PayloadTooLarge", "RuntimeUnavailable".
[[nodiscard]] std::string_view error_debug(LinkBroadcastError error) noexcept;

} // namespace kestrum

#pragma once

// ChannelError: the error of every channel operation. A plain enum; its numeric values
// are the status codes that byte-status operations report (255 is success there).
// error_text() gives the fixed English display text, error_debug() the variant name.

#include <cstdint>
#include <string_view>

namespace kestrum {

enum class ChannelError : std::uint8_t {
  InvalidChannel = 0,      // "invalid channel"
  DynamicCreateDenied = 1, // "channel creation is disabled"
  TooManyChannels = 2,     // "too many channels"
  ChannelFull = 3,         // "channel is full"
  PermissionDenied = 4,    // "channel permission denied"
  StaleSession = 5,        // "session generation is no longer active"
  Encoding = 6,            // "channel frame encoding failed"
  LockPoisoned = 7,        // "channel membership lock is poisoned"
  Storage = 8,             // "channel storage failed"
};

// The status byte of an operation that succeeded.
inline constexpr std::uint8_t kChannelStatusOk = 255;

[[nodiscard]] std::string_view error_text(ChannelError error) noexcept;
[[nodiscard]] std::string_view error_debug(ChannelError error) noexcept;

} // namespace kestrum

/*
 * Gives each channel error two fixed texts: a readable phrase and the enumerator's own spelling.
 * Both functions return views of string literals, so the result stays valid for the whole run and
 * nothing is allocated. Neither switch has a default case, which lets a compiler warn when a new
 * enumerator is not handled.
 */
#include "channels/records/channel_error.hpp"

namespace kestrum {

std::string_view error_text(ChannelError error) noexcept {
  switch (error) {
  case ChannelError::InvalidChannel:
    return "invalid channel";
  case ChannelError::DynamicCreateDenied:
    return "channel creation is disabled";
  case ChannelError::TooManyChannels:
    return "too many channels";
  case ChannelError::ChannelFull:
    return "channel is full";
  case ChannelError::PermissionDenied:
    return "channel permission denied";
  case ChannelError::StaleSession:
    return "session generation is no longer active";
  case ChannelError::Encoding:
    return "channel frame encoding failed";
  case ChannelError::LockPoisoned:
    return "channel membership lock is poisoned";
  case ChannelError::Storage:
    return "channel storage failed";
  }
  // Reached only by a value that matches no case, such as one cast from an integer; without it the
  // function would end without returning a value.
  return "unknown channel error";
}

std::string_view error_debug(ChannelError error) noexcept {
  switch (error) {
  case ChannelError::InvalidChannel:
    return "InvalidChannel";
  case ChannelError::DynamicCreateDenied:
    return "DynamicCreateDenied";
  case ChannelError::TooManyChannels:
    return "TooManyChannels";
  case ChannelError::ChannelFull:
    return "ChannelFull";
  case ChannelError::PermissionDenied:
    return "PermissionDenied";
  case ChannelError::StaleSession:
    return "StaleSession";
  case ChannelError::Encoding:
    return "Encoding";
  case ChannelError::LockPoisoned:
    return "LockPoisoned";
  case ChannelError::Storage:
    return "Storage";
  }
  return "Unknown";
}

} // namespace kestrum

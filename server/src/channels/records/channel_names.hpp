#pragma once

// The name rules of registered channels.
//
// Channel-name rule: a name is acceptable when it is 1 to 32 bytes long (UTF-8 bytes of
// the text) and holds none of the bytes NUL, LF and CR. Channel key: the ASCII lower-case
// form of an acceptable name ("A" to "Z" become "a" to "z", every other byte, multibyte
// characters included, is unchanged); two channels are the same channel when their keys
// are equal, while the display name keeps its case. The rule and the key are
// is_keyable_name and name_key of persistence/names/list_filters.hpp.
//
// Every refusal here is ChannelStoreError InvalidChannel. Pure and thread-safe; results
// are new strings.

#include <expected>
#include <string>
#include <string_view>

#include "channels/records/channel_store_error.hpp"

namespace kestrum {

// The longest channel name, in bytes.
inline constexpr std::size_t kMaxChannelNameBytes = 32;

// The name a registered channel gets from what a user or administrator typed. In order:
// the name must be encodable in CP932; bytes below "!" (controls and space) are trimmed
// at both ends; the trimmed name must be 1 to 32 bytes (tested before anything is
// removed from inside it); double quotes are removed, and a name made only of them is
// refused; a name whose first byte is not "#", an ASCII digit or an ASCII letter gets "#"
// in front; bytes below "!" inside the name are removed; a name now longer than 32 bytes
// is cut at the last CP932 character boundary at or before byte 32; a "#" anywhere after
// the first byte is refused. The result is the remaining bytes read back from CP932.
//   "sales" -> "sales", "!news" -> "#!news", "my chat" -> "mychat", "\"#lobby\"" ->
//   "#lobby", "a#b" refused.
[[nodiscard]] std::expected<std::string, ChannelStoreError>
normalize_registered_channel_name(std::string_view name);

// The channel key of an acceptable name.
[[nodiscard]] std::expected<std::string, ChannelStoreError>
validate_channel_name(std::string_view name);

// `name` unchanged when it passes the channel-name rule and CP932 can encode it (the
// join path runs it before it derives the key).
[[nodiscard]] std::expected<std::string, ChannelStoreError>
check_joinable_channel_name(std::string_view name);

// "#" followed by `name` when `enabled` is set and the name is empty or does not begin
// with "#"; otherwise a copy of `name`. Callers pass the prependChannelHash setting.
[[nodiscard]] std::string prepend_channel_hash(std::string_view name, bool enabled);

} // namespace kestrum

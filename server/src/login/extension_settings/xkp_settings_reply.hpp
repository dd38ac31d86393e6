#pragma once

// The answer to an extension client's settings query: one "key=value" line per key, in
// 9208 frames, then one 9209 frame with the number of lines.
//
// The vocabulary is 43 keys, "chat.flood.enabled" to "vwb.participants", which in their
// fixed order are also the list answered when the client names none; any other key reads "unknown". A value is shown
// only to the users it concerns:
//   - a user below Moderator (Leech or User) is subject to chat flood limits while they
//     are on; a restricted user (below Moderator and not on the friend list) also to the
//     transfer request limit, the minimum-share rules and the per-address connection
//     limit (unless connecting from a local network);
//   - a limit that does not apply reads "exempt"; a feature whose settings the server
//     cannot read (points) or that it does not run (backup storage) reads "none".
// Flags read "1" or "0"; numbers are decimal, clamped to the largest signed 64-bit value.
//
// Pure and thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "login/extension_settings/xkp_settings_view.hpp"
#include "protocol/extension/setting_text.hpp"
#include "runtime/session_event.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

// The value of `key` for `requester` under `settings`; "unknown" for a key of no setting.
[[nodiscard]] protocol::SettingValue xkp_setting_value(std::string_view key,
                                                       const ExtensionSettingsSnapshot& settings,
                                                       const XkpSettingsView& requester);

// The reply frames: the lines of `keys` (the default list when none) packed within
// `chunk_limit` bytes per 9208 frame, then the 9209 count. A frame that cannot be encoded
// under `max_payload` is left out with "KESTRUM_XKP_SETTINGS_DEGRADED error_id=frame
// message_type= length= error=" (the count still counts its lines).
[[nodiscard]] SessionReplyBlocks
build_xkp_settings_reply(const std::optional<std::vector<std::string>>& keys,
                         const ExtensionSettingsSnapshot& settings,
                         const XkpSettingsView& requester, std::size_t chunk_limit,
                         std::size_t max_payload);

} // namespace kestrum

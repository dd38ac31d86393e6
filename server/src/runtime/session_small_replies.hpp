#pragma once

// Small operations that the session runtime's command executors share: replies of one
// frame (wrong argument count, permission denied, a plain error text, the user-offline
// text, the whois response) and checks on a target, a name or a password. None keeps
// state; a reply that cannot be represented or framed is an empty list, so the caller
// sends nothing.
//
// Whois response (message 604; SP = 0x20; a quoted field is '"' text '"', nothing
// escaped; numbers are unsigned decimals; texts strictly in the receiver's code page):
//   name SP "level-name level-suffix" SP online SP "channel SP ... channel SP"
//   SP "status" SP counter1 SP counter2 SP counter3 SP speed SP "client"
//   [ SP extra1 SP extra2 SP text1 SP text2 SP text3 SP "anon@"server SP text4 ]
// where the bracketed part is present only in the extended form.
//
// Thread-safe; blocking only where a function says so.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/user_level.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "texts/bounded_payload.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

class SessionRegistry;
struct SessionRuntime;

using FrameList = std::vector<protocol::SharedBytes>;

// WRONG_NUMBER_OF_ARGUMENTS, lossily: a sender notice with a target; without one a 404,
// unless `quiet`.
[[nodiscard]] FrameList wrong_argument_count_frames(ProtocolLanguage language,
                                                    std::size_t max_payload, bool quiet,
                                                    const std::optional<NoticeTarget>& target,
                                                    bool utf8);
// PERMISSION_DENIED_BODY, strictly: a sender notice with a target; without one a 404,
// unless `quiet`; nothing when the code page cannot hold the text.
[[nodiscard]] FrameList permission_denied_frames(ProtocolLanguage language, std::size_t max_payload,
                                                 bool quiet,
                                                 const std::optional<NoticeTarget>& target,
                                                 bool utf8);
// `text` (bytes in the receiver's code page) as a 404 when `enabled` and given.
[[nodiscard]] FrameList encode_error_frames(std::size_t max_payload,
                                            const std::optional<std::string>& text, bool enabled);

// The offline prefix and suffix of the runtime, around a user name:
// PRIVATE_MESSAGE_OFFLINE_PREFIX and PRIVATE_MESSAGE_OFFLINE_SUFFIX in `language`.
[[nodiscard]] PayloadWrap offline_user_wrap(ProtocolLanguage language);
// Unless `quiet`, the prefix, `name` (bytes in the receiver's code page, shortened to
// fit) and the suffix as one 404.
[[nodiscard]] FrameList offline_user_frames(const PayloadWrap& offline, std::size_t max_payload,
                                            std::string_view name, bool utf8, bool quiet);

// The fields of a whois response, in the order they are written.
struct WhoisReplyFields {
  std::string name;
  std::string level_name; // the level's display name
  std::string level_suffix;
  std::uint64_t online_seconds = 0;
  std::vector<std::string> channels;
  std::string status;
  std::array<std::uint64_t, 3> counters{};
  std::uint8_t link_speed = 0;
  std::string client;
  // The extended form.
  bool extended = false;
  std::array<std::uint64_t, 2> extra_counters{};
  std::array<std::string, 4> extra_texts;
  std::string server_name;
};
// The whois response frame; none when a text has no form in the code page or the payload
// is over `max_payload`.
[[nodiscard]] std::optional<protocol::SharedBytes>
whois_reply_fields(std::size_t max_payload, const WhoisReplyFields& fields, bool utf8);

// A command's target: a live session, or a name.
struct CommandTargetSession {
  SessionHandle handle;
};
using CommandTarget = std::variant<CommandTargetSession, std::string>;

// True for a name target; for a session target, true when the registry's summary of it
// has exactly `name` (byte for byte) and `level`.
[[nodiscard]] bool session_is_current(const SessionRegistry& registry, const CommandTarget& target,
                                      std::string_view name, UserLevel level);

// Whether `password` (bytes in the session's code page) has at least `minimum`
// characters; every password passes a minimum of 0, and one that does not decode fails
// any other.
[[nodiscard]] bool password_meets_minimum_length(std::uint8_t minimum, std::string_view password,
                                                 bool utf8);

// Hands `text` to the runtime's event channel as a text event; dropped when there is none.
// Nothing in this server listens on that channel (the service leaves `text_events`
// empty), so the account commands that would post a changed user's name here (password
// change, registration, muzzle, the login claims) do not call it: no client or operator
// would see the post.
void post_text_message(const SessionRuntime& runtime, std::string text);

// The default ban duration in seconds from the runtime's OpenNap settings; 2678400 (31
// days) without a settings source, and also when they cannot be read, which writes
// "KESTRUM_BAN_DEFAULT_TIMEOUT_DEGRADED settings-unreadable". Blocks (SQLite).
inline constexpr std::uint64_t kFallbackBanTimeoutSeconds = 2'678'400;
[[nodiscard]] std::uint64_t default_ban_timeout_seconds(const SessionRuntime& runtime);

} // namespace kestrum

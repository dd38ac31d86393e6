#pragma once

// Session notice helpers of the session runtime: the syntax notice of '>' chat commands
// typed without their arguments, the delivery of frames to a session's own terminal, the log
// context of a session's diagnostic lines, and the encoder of message 10121.
//
// Every helper answers with an empty list, none or a fallback value instead of an error
// and writes at most one diagnostic line; none stops the session. Registry lookups each
// take the registry's lock once for a copy; results are owned copies. Thread-safe.
//
// Message 10121 (SP = 0x20; names and text strictly in the receiver's code page):
//   first-name SP first-number SP second-name SP second-number SP '"' text '"'

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"
#include "registry/session_views.hpp"
#include "runtime/session_log_context.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

class SessionRegistry;

// The argument words a command of `message_type` needs, and its syntax text; none for a
// type without a syntax notice.
struct CommandSyntax {
  std::uint16_t message_type = 0;
  std::uint8_t words_needed = 0;
  ProtocolTextKey text;
};
[[nodiscard]] std::optional<CommandSyntax> command_syntax(std::uint16_t message_type) noexcept;

// The words of `arguments` split at single spaces, empty pieces not counted.
[[nodiscard]] std::size_t count_argument_words(std::string_view arguments) noexcept;

// None for a type without a syntax notice or when `arguments` has the words it needs;
// else the syntax text, written lossily, as one 403 from "Server" in `channel` (an empty
// list when that cannot be framed).
[[nodiscard]] std::optional<std::vector<protocol::SharedBytes>>
syntax_notice_frames(ProtocolLanguage language, std::size_t max_payload, std::uint16_t message_type,
                     std::string_view arguments, std::string_view channel, bool utf8);

// Queues `frames` as one message to the live terminal of `handle` within its byte
// budget. An empty list, or a session that is gone, is dropped silently; a refused queue
// writes "KESTRUM_LOGIN_STATE_NOTICE_DEGRADED own-notice" and drops the frames. Never
// waits.
void deliver_own_frames(const SessionRegistry& registry, const SessionHandle& handle,
                        std::vector<protocol::SharedBytes> frames);

// The user name and address of the live terminal of `handle`, or "-" and "-".
[[nodiscard]] SessionLogContext log_context(const SessionRegistry& registry,
                                            const SessionHandle& handle);

// Message 10121 (see the file comment), or with `service` the same fields as that
// target's line; none when a text has no form in the code page or the payload is over
// `max_payload`.
[[nodiscard]] std::optional<protocol::SharedBytes>
encode_who_was_reply_frame(std::size_t max_payload, std::string_view first_name,
                           std::uint64_t first_number, std::string_view second_name,
                           std::uint64_t second_number, std::string_view text, bool utf8,
                           const std::optional<NoticeTarget>& service = std::nullopt);

} // namespace kestrum

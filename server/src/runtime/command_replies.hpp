#pragma once

// Command replies and session notice helpers of the session runtime: the reply frames of
// the kill, muzzle and nuke commands, the syntax notice of '>' chat commands typed
// without their arguments, the delivery of frames to a session's own terminal, the log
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

#include "protocol/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"
#include "registry/session_views.hpp"
#include "runtime/session_log_context.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

class SessionRegistry;

// Where a command came from: a local session, or elsewhere (a linked server, the
// console, the administration), which carries no handle.
struct CommandIssuer {
  std::optional<SessionHandle> session;
};

// The frames for the issuer (none or one) and the completion marks the command handler
// reads: kill 1; muzzle 1 and 2; nuke none.
struct CommandReply {
  std::vector<protocol::SharedBytes> frames;
  std::vector<std::uint8_t> marks;
};

// `text` is the reply already encoded for the issuer (none: no reply). Without a target
// a 404, which an issuer that takes no plain notices (its `error_notice_off` flag) does
// not get; with a target the sender notice, whatever the flag. An issuer that is not a
// local session, or not found, counts as taking plain notices.
[[nodiscard]] CommandReply kill_reply_frames(const SessionRegistry& registry,
                                             std::size_t max_payload, const CommandIssuer& issuer,
                                             const std::optional<std::string>& text,
                                             const std::optional<NoticeTarget>& target, bool utf8);
[[nodiscard]] CommandReply muzzle_reply_frames(const SessionRegistry& registry,
                                               std::size_t max_payload, const CommandIssuer& issuer,
                                               const std::optional<std::string>& text,
                                               const std::optional<NoticeTarget>& target,
                                               bool utf8);
// Only a local session that is found and takes plain notices gets the reply (built as
// for a kill); in every other case the text is dropped.
[[nodiscard]] CommandReply nuke_reply_frames(const SessionRegistry& registry,
                                             std::size_t max_payload, const CommandIssuer& issuer,
                                             const std::optional<std::string>& text,
                                             const std::optional<NoticeTarget>& target, bool utf8);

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

// Message 10121 (see the file comment); none when a text has no form in the code page or
// the payload is over `max_payload`.
[[nodiscard]] std::optional<protocol::SharedBytes>
encode_message_10121_frame(std::size_t max_payload, std::string_view first_name,
                           std::uint64_t first_number, std::string_view second_name,
                           std::uint64_t second_number, std::string_view text, bool utf8);

} // namespace kestrum

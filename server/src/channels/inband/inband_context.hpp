#pragma once

// What every row of the in-band command chain shares: the line and its requester, the
// membership gate, the answers as "Server" public messages (403) in the channel, the
// argument check with its usage texts, and the follow-up execution.
//
// Answers go only to the requester, on the channel text event's reply, exactly once per
// line; texts are rendered in the service's protocol language and written in the
// session's code page; a text that cannot be written there (or framed) is left out.
// Not thread-safe: one context belongs to one execution.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channels/inband/inband_command_request.hpp"
#include "core/user_level.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "runtime/event_completion.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {

struct SessionRuntime;

struct InbandContext {
  const SessionRuntime& runtime;
  HandlerSlotScope* slot;
  InbandCommandRequest& request;
  // The command line as shared bytes, for the readers of protocol/channels/chat_command.hpp.
  protocol::SharedBytes line_bytes = protocol::SharedBytes::copy_of(request.command_line);

  [[nodiscard]] std::string_view line() const noexcept { return request.command_line; }
  [[nodiscard]] UserLevel level() const noexcept { return request.requester.identity.level; }
  [[nodiscard]] bool at_least(UserLevel minimum) const noexcept {
    return kestrum::at_least(level(), minimum);
  }
  [[nodiscard]] bool utf8() const noexcept { return request.utf8; }
};

// The arguments after the second token of an ">admin" or ">server" line (read with the
// token rules of tokenize_payload); "" when there are none.
[[nodiscard]] std::string_view subcommand_arguments(const InbandContext& context);

// The membership gate: the channel's display name when the requester's terminal is a
// member of the event's channel. Otherwise the line ends here: a non-member (or no such
// channel) is answered empty and gets Completed; without a channel registry nothing is
// answered and the completion is RuntimeFailure.
[[nodiscard]] std::expected<std::string, EventCompletion> inband_gate(InbandContext& context);

// Sends `frames` as the line's one answer and returns Completed.
EventCompletion inband_answer(InbandContext& context, SessionReplyBlocks frames);

// One "Server" message in the channel whose text is already in the session's code page;
// none when the channel name cannot be written there or the frame is too long.
[[nodiscard]] std::optional<protocol::SharedBytes>
server_payload_frame(const InbandContext& context, std::string_view display,
                     std::string_view code_page_text);
// Appends server_payload_frame of `code_page_text` when it can be sent.
void add_server_payload(const InbandContext& context, SessionReplyBlocks& frames,
                        std::string_view display, std::string_view code_page_text);
// The same for a UTF-8 text, written strictly in the code page.
[[nodiscard]] std::optional<protocol::SharedBytes>
server_text_frame(const InbandContext& context, std::string_view display, std::string_view text);
// One message per UTF-8 line, in order; lines that cannot be sent are left out.
[[nodiscard]] SessionReplyBlocks server_text_frames(const InbandContext& context,
                                                    std::string_view display,
                                                    std::span<const std::string> lines);
// Appends server_text_frame of `text` when it can be sent.
void add_server_text(const InbandContext& context, SessionReplyBlocks& frames,
                     std::string_view display, std::string_view text);

// "permission denied" in the channel.
[[nodiscard]] SessionReplyBlocks permission_denied_frames(const InbandContext& context,
                                                          std::string_view display);
// The unknown-command text of `family` (0 chat, 1 admin, 2 server) naming `word`; the
// empty list when the word is not valid UTF-8.
[[nodiscard]] SessionReplyBlocks unknown_command_frames(const InbandContext& context,
                                                        std::string_view display,
                                                        std::uint8_t family, std::string_view word);

// The argument check of a command that stands for `message_type`: the session
// runtime's syntax notice (runtime/command_replies.hpp) in the channel `display`.
[[nodiscard]] std::optional<SessionReplyBlocks>
inband_usage_frames(const InbandContext& context, std::uint16_t message_type,
                    std::string_view arguments, std::string_view display);

// The payload a channel command sends for its channel: the display name written strictly
// in the code page, then one space and the arguments when they are not empty; with
// `trimmed`, bytes below 33 are cut from both ends. None when the name cannot be written.
[[nodiscard]] std::optional<std::string> channel_payload(const InbandContext& context,
                                                         std::string_view display,
                                                         std::string_view arguments, bool trimmed);

// Bytes below 33 cut from both ends.
[[nodiscard]] std::string_view trim_control_bytes(std::string_view bytes) noexcept;

// A follow-up event of `kind` carrying the client frame of `message_type` with
// `payload`, for the requester's terminal and code page, answering through `route` (a
// channel display name) when given.
[[nodiscard]] SessionEvent inband_follow_up_event(const InbandContext& context,
                                                  SessionEventKind kind,
                                                  std::uint16_t message_type, std::string payload,
                                                  std::optional<std::string> route);

// Moves the line's reply into `event` and executes it as a follow-up
// (runtime/follow_up_executor.hpp) under the line's slot scope; its completion is the
// line's. Without an executor the follow-up is answered empty and Completed.
[[nodiscard]] boost::asio::awaitable<EventCompletion> run_inband_follow_up(InbandContext& context,
                                                                          SessionEvent event);

// The row families of the chain, in chain order; each gives none when no row of it
// takes the line, else the completion of the row that ran.
[[nodiscard]] boost::asio::awaitable<std::optional<EventCompletion>>
offer_channel_shortcut(InbandContext& context);                       // rows 1-9
[[nodiscard]] boost::asio::awaitable<std::optional<EventCompletion>>
offer_admin_command(InbandContext& context);                          // rows 10-17
[[nodiscard]] boost::asio::awaitable<std::optional<EventCompletion>>
offer_server_command(InbandContext& context);                         // rows 18-20
[[nodiscard]] boost::asio::awaitable<std::optional<EventCompletion>>
offer_channel_command(InbandContext& context);                        // rows 21-39

} // namespace kestrum

/*
 * Supplies the pieces that the command rows build their answers from. A row first passes
 * inband_gate to get the channel's display name, then builds frames with the server_*,
 * permission_denied_frames or unknown_command_frames helpers, and ends with either inband_answer
 * or run_inband_follow_up. Both of those endings use up the single reply sender in the request, so
 * a row takes one of them, once. UTF-8 text goes through server_text_frame, which encodes it
 * before framing, while text already in the session's code page goes straight to
 * server_payload_frame.
 */
#include "channels/inband/inband_context.hpp"

#include <utility>

#include "channels/registry/channel_registry.hpp"
#include "encoding/utf8.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/command_replies.hpp"
#include "runtime/follow_up_executor.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_builders.hpp"
#include "texts/message_forms.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

std::string_view subcommand_arguments(const InbandContext& context) {
  // Skips the command word and the sub-command: for ">server ping hub*" the result is "hub*". It
  // is a view into the request's line, not a copy, so it stays in the session's code page.
  const std::optional<protocol::TokenRange> tail =
      protocol::payload_tail_after_tokens(context.line(), 2);
  return tail ? tail->in(context.line()) : std::string_view();
}

std::expected<std::string, EventCompletion> inband_gate(InbandContext& context) {
  if (!context.runtime.channel_registry) {
    // The reply is left unsent here, unlike the non-member branch below.
    return std::unexpected(EventCompletion::RuntimeFailure);
  }
  std::optional<std::string> display = context.runtime.channel_registry->member_channel_name(
      context.request.session, context.request.channel);
  if (!display) {
    // This already spends the reply, so a caller that gets an error must return it as it is and
    // not answer again.
    return std::unexpected(inband_answer(context, {}));
  }
  return std::move(*display);
}

// The result of the send is dropped, so the completion is Completed even when nobody is waiting
// for the reply any more.
EventCompletion inband_answer(InbandContext& context, SessionReplyBlocks frames) {
  (void)context.request.reply.send(std::move(frames));
  return EventCompletion::Completed;
}

std::optional<protocol::SharedBytes> server_payload_frame(const InbandContext& context,
                                                          std::string_view display,
                                                          std::string_view code_page_text) {
  return encode_channel_server_notice(context.runtime.max_payload, display, code_page_text,
                                      context.utf8());
}

void add_server_payload(const InbandContext& context, SessionReplyBlocks& frames,
                        std::string_view display, std::string_view code_page_text) {
  if (auto frame = server_payload_frame(context, display, code_page_text)) {
    frames.push_back(std::move(*frame));
  }
}

std::optional<protocol::SharedBytes> server_text_frame(const InbandContext& context,
                                                       std::string_view display,
                                                       std::string_view text) {
  const auto bytes = protocol::encode_session_bytes_strict(text, context.utf8());
  if (!bytes) {
    return std::nullopt;
  }
  return server_payload_frame(context, display, bytes->view());
}

SessionReplyBlocks server_text_frames(const InbandContext& context, std::string_view display,
                                      std::span<const std::string> lines) {
  SessionReplyBlocks frames;
  // An upper bound, since lines that cannot be encoded or framed add nothing.
  frames.reserve(lines.size());
  for (const std::string& line : lines) {
    add_server_text(context, frames, display, line);
  }
  return frames;
}

void add_server_text(const InbandContext& context, SessionReplyBlocks& frames,
                     std::string_view display, std::string_view text) {
  if (auto frame = server_text_frame(context, display, text)) {
    frames.push_back(std::move(*frame));
  }
}

SessionReplyBlocks permission_denied_frames(const InbandContext& context,
                                            std::string_view display) {
  SessionReplyBlocks frames;
  add_server_text(context, frames, display,
                  fixed_text(ProtocolTextKey::PERMISSION_DENIED_BODY, context.runtime.language));
  return frames;
}

SessionReplyBlocks unknown_command_frames(const InbandContext& context, std::string_view display,
                                          std::uint8_t family, std::string_view word) {
  if (!encoding::is_valid_utf8(word)) {
    return {};
  }
  // The text is rendered for the session's code page here, so it must go through
  // add_server_payload; add_server_text would encode it a second time.
  const std::string text =
      render_unknown_command(context.runtime.language, word, family, context.utf8());
  SessionReplyBlocks frames;
  add_server_payload(context, frames, display, text);
  return frames;
}

std::optional<SessionReplyBlocks> inband_usage_frames(const InbandContext& context,
                                                      std::uint16_t message_type,
                                                      std::string_view arguments,
                                                      std::string_view display) {
  return syntax_notice_frames(context.runtime.language, context.runtime.max_payload, message_type,
                              arguments, display, context.utf8());
}

std::string_view trim_control_bytes(std::string_view bytes) noexcept {
  // The cast matters where char is signed: byte 0xE9 would read as -23, fall below 33 and be cut
  // as if it were a control byte. The limit 33 takes in the space (32), so " \tabc\n" becomes
  // "abc".
  while (!bytes.empty() && static_cast<unsigned char>(bytes.front()) < 33) {
    bytes.remove_prefix(1);
  }
  while (!bytes.empty() && static_cast<unsigned char>(bytes.back()) < 33) {
    bytes.remove_suffix(1);
  }
  return bytes;
}

std::optional<std::string> channel_payload(const InbandContext& context, std::string_view display,
                                           std::string_view arguments, bool trimmed) {
  const auto name = protocol::encode_session_bytes_strict(display, context.utf8());
  if (!name) {
    return std::nullopt;
  }
  std::string payload(name->view());
  // The arguments are appended as raw bytes because they come from the line and are already in the
  // code page. Display "Lobby" with arguments "hi " gives "Lobby hi ", or "Lobby hi" when trimmed;
  // with empty arguments no trailing space is added.
  if (!arguments.empty()) {
    payload.push_back(' ');
    payload.append(arguments);
  }
  if (trimmed) {
    return std::string(trim_control_bytes(payload));
  }
  return payload;
}

// The event leaves here without a reply; run_inband_follow_up puts it in.
SessionEvent inband_follow_up_event(const InbandContext& context, SessionEventKind kind,
                                    std::uint16_t message_type, std::string payload,
                                    std::optional<std::string> route) {
  protocol::Frame frame{message_type, protocol::SharedBytes::freeze(std::move(payload))};
  SessionEvent event(kind, FrameEventContent{std::move(frame)});
  event.session = context.request.session;
  event.utf8 = context.utf8();
  event.frame_note = std::move(route);
  return event;
}

boost::asio::awaitable<EventCompletion> run_inband_follow_up(InbandContext& context,
                                                            SessionEvent event) {
  // Tested before the reply is moved out, because inband_answer still needs it on this path.
  if (!context.runtime.follow_ups) {
    co_return inband_answer(context, {});
  }
  event.reply = std::move(context.request.reply);
  co_return co_await context.runtime.follow_ups->execute(context.runtime, std::move(event),
                                                         context.slot);
}

} // namespace kestrum

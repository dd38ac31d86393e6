#include "runtime/event_reply.hpp"

#include <utility>
#include <variant>

#include "encoding/ascii_case.hpp"
#include "protocol/channels/channel_text.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/users/private_message.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

std::optional<SessionSnapshot> event_sender_snapshot(const SessionRuntime& runtime,
                                                     const SessionEvent& event) {
  if (!event.session || !runtime.registry) {
    return std::nullopt;
  }
  return runtime.registry->snapshot_by_session(*event.session);
}

const protocol::Frame* event_frame(const SessionEvent& event) noexcept {
  if (const auto* content = std::get_if<FrameEventContent>(&event.content)) {
    return &content->frame;
  }
  if (const auto* message = std::get_if<PrivateMessageContent>(&event.content)) {
    return &message->frame;
  }
  const auto* line = std::get_if<ChannelLineContent>(&event.content);
  return line == nullptr ? nullptr : &line->frame;
}

std::optional<protocol::PrivateMessage> event_private_message(const SessionEvent& event) {
  if (const auto* content = std::get_if<PrivateMessageContent>(&event.content)) {
    return content->message;
  }
  const auto* content = std::get_if<FrameEventContent>(&event.content);
  if (content == nullptr) {
    return std::nullopt;
  }
  const auto decoded = protocol::decode_private_message(content->frame);
  if (!decoded.is_parsed()) {
    return std::nullopt;
  }
  return decoded.value();
}

protocol::DecodeOutcome<protocol::ChannelText> event_channel_line(const SessionEvent& event) {
  if (const auto* content = std::get_if<ChannelLineContent>(&event.content)) {
    return content->line;
  }
  const auto* content = std::get_if<FrameEventContent>(&event.content);
  if (content == nullptr) {
    return protocol::NotThisType{};
  }
  return protocol::decode_channel_line(content->frame);
}

DeliveryReceipt* event_delivery_receipt(const SessionEvent& event) noexcept {
  const auto* content = std::get_if<FrameEventContent>(&event.content);
  return content != nullptr ? content->receipt.get() : nullptr;
}

std::string event_payload_text(const SessionEvent& event) {
  const protocol::Frame* frame = event_frame(event);
  return frame == nullptr ? std::string()
                          : protocol::decode_session_text_lossy(event.utf8, frame->payload.view());
}

std::optional<NoticeTarget> notice_route(const SessionEvent& event) {
  if (!event.frame_note) {
    return std::nullopt;
  }
  return notice_route_of_note(*event.frame_note);
}

NoticeTarget notice_route_of_note(std::string_view note) {
  const std::string lowered = encoding::ascii_lowercase(note);
  for (std::uint8_t index = 0; index < 4; ++index) {
    const auto service = service_pseudo_user_from_index(index);
    if (service && encoding::ascii_lowercase(service_pseudo_user_name(*service)) == lowered) {
      return NoticeTarget(ServiceNoticeTarget{*service});
    }
  }
  return NoticeTarget(ChannelNoticeTarget{std::string(note)});
}

void send_reply_frames(SessionEvent& event, SessionReplyBlocks frames) {
  if (auto* reply = std::get_if<OneShotSender<SessionReplyBlocks>>(&event.reply)) {
    (void)reply->send(std::move(frames));
  } else if (auto* slot = std::get_if<SessionReplySlot>(&event.reply);
             slot != nullptr && slot->place != nullptr && !slot->place->has_value()) {
    slot->place->emplace(std::move(frames));
  }
}

SessionReplyBlocks fixed_server_text_frames(const SessionRuntime& runtime, ProtocolTextKey key,
                                            bool utf8) {
  auto frame = encode_fixed_text_frame(protocol::wire(protocol::MessageType::ErrorMessage), key,
                                       runtime.language, runtime.max_payload, utf8);
  if (!frame) {
    return {};
  }
  return {std::move(*frame)};
}

EventCompletion complete_with_frames(SessionEvent& event, SessionReplyBlocks frames) {
  send_reply_frames(event, std::move(frames));
  return EventCompletion::Completed;
}

} // namespace kestrum

#include "session/session_message_handlers_table.hpp"

#include <array>
#include <cstddef>
#include <utility>
#include <variant>

#include "protocol/channel_text.hpp"
#include "protocol/hotlist.hpp"
#include "protocol/login.hpp"
#include "protocol/message_type.hpp"
#include "protocol/private_message.hpp"
#include "protocol/raw_frame_command.hpp"
#include "protocol/session_text.hpp"
#include "protocol/user_ping.hpp"

namespace kestrum {
namespace {

using protocol::Frame;
using protocol::MessageType;
using protocol::wire;
using EventKind = SessionEventKind;

SessionMessagePlan plan_hand_over(EventKind kind, const Frame& frame) {
  SessionMessagePlan plan;
  plan.step = HandlerStep::HandOver;
  plan.event.emplace(kind, FrameEventContent{frame});
  return plan;
}

SessionMessagePlan refuse_malformed() {
  SessionMessagePlan plan;
  plan.step = HandlerStep::HandOver;
  plan.event.emplace(EventKind::InvalidArgumentsNotice, std::monostate{});
  return plan;
}

// The whole payload is the request: claimed by the type alone.
template <EventKind kKind>
SessionMessagePlan whole_frame(const SessionMessageInput& input) {
  return plan_hand_over(kKind, input.frame);
}

// Claimed whatever the decoder says; a payload it refuses becomes kind 20.
template <EventKind kKind, auto kDecode>
SessionMessagePlan decoded_or_refused(const SessionMessageInput& input) {
  if (kDecode(input.frame).is_parsed()) {
    return plan_hand_over(kKind, input.frame);
  }
  return refuse_malformed();
}

SessionMessagePlan public_text(const SessionMessageInput& input) {
  const auto decoded = protocol::decode_message_402(input.frame);
  if (!decoded.is_parsed()) {
    SessionMessagePlan dropped;
    dropped.step = HandlerStep::Drop;
    return dropped;
  }
  if (!input.frame_note && may_send_raw_frames(input.level)) {
    if (const auto raw = protocol::parse_raw_frame_command(decoded.value().text)) {
      SessionMessagePlan plan;
      plan.step = HandlerStep::RawFrameCheck;
      plan.event.emplace(EventKind::ChannelMemberName,
                         TextEventContent{protocol::decode_session_text_lossy(
                             input.utf8, decoded.value().channel)});
      plan.raw = Frame{raw->message_type, input.frame.payload.slice_of(raw->payload)};
      return plan;
    }
  }
  return plan_hand_over(EventKind::ChannelText, input.frame);
}

using Planner = SessionMessagePlan (*)(const SessionMessageInput&);

struct ChainRow {
  std::array<std::uint16_t, 3> types{};
  std::size_t type_count = 0;
  Planner plan = nullptr;
  bool flush = false;

  [[nodiscard]] constexpr bool claims(std::uint16_t type) const noexcept {
    for (std::size_t i = 0; i < type_count; ++i) {
      if (types[i] == type) {
        return true;
      }
    }
    return false;
  }
};

// The rows in the chain's order (see the header). Decoders accept only their own types,
// so a row's types are the types its decoder recognises.
constexpr std::array<ChainRow, 11> kChain{{
    {{wire(MessageType::Cloak)}, 1, whole_frame<EventKind::Cloak>, false},
    {{wire(MessageType::UserModeRequest)}, 1, whole_frame<EventKind::UserMode>, false},
    {{wire(MessageType::HotlistAdd), wire(MessageType::HotlistInitialList),
      wire(MessageType::HotlistRemove)},
     3,
     decoded_or_refused<EventKind::Hotlist, protocol::decode_hotlist_message>,
     false},
    {{wire(MessageType::ChangePassword)},
     1,
     decoded_or_refused<EventKind::PasswordChange, protocol::decode_message_701>,
     false},
    {{wire(MessageType::PrivateMessage)},
     1,
     decoded_or_refused<EventKind::PrivateMessage, protocol::decode_private_message>,
     true},
    {{wire(MessageType::AnonymousPrivateMessage)},
     1,
     whole_frame<EventKind::AnonymousPrivateMessage>,
     true},
    {{wire(MessageType::ChannelWallop)}, 1, whole_frame<EventKind::ChannelWallop>, true},
    {{wire(MessageType::ChannelPublicSend), wire(MessageType::ChannelPublic)},
     2,
     public_text,
     true},
    {{wire(MessageType::ChannelEmote)}, 1, whole_frame<EventKind::ChannelEmote>, true},
    {{wire(MessageType::ChannelOperatorEmote)}, 1, whole_frame<EventKind::ChannelOperatorEmote>,
     true},
    {{wire(MessageType::UserPing), wire(MessageType::UserPong)},
     2,
     decoded_or_refused<EventKind::UserPing, protocol::decode_ping_message>,
     true},
}};

} // namespace

SessionMessagePlan plan_session_message(const SessionMessageInput& input) {
  for (const ChainRow& row : kChain) {
    if (row.claims(input.frame.message_type)) {
      SessionMessagePlan plan = row.plan(input);
      plan.flush = row.flush;
      if (plan.event) {
        plan.event->frame_note = input.frame_note;
      }
      return plan;
    }
  }
  return SessionMessagePlan{};
}

} // namespace kestrum

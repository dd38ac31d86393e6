#include "session/session_message_plan.hpp"

#include <utility>
#include <variant>

#include "protocol/channels/channel_text.hpp"
#include "protocol/users/private_message.hpp"
#include "protocol/frames/raw_frame_command.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {
namespace {

using protocol::Frame;

// g++ 12 at -O3 reports the settings alternative's optional, which an event made with
// no content never holds, as maybe unset where the event is built.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void emplace_bare(SessionMessagePlan& plan, SessionEventKind kind) {
  plan.event.emplace(kind, std::monostate{});
}
#pragma GCC diagnostic pop

HandlerStep step_of(HandOver hand_over) noexcept {
  switch (hand_over) {
  case HandOver::Stream:
    return HandlerStep::StreamHandOver;
  case HandOver::Membership:
    return HandlerStep::MembershipHandOver;
  case HandOver::Reply:
    break;
  }
  return HandlerStep::HandOver;
}

// A frame the row's decoder refused, as the row says.
void plan_malformed(const ClientMessage& row, const SessionMessageInput& input,
                    SessionMessagePlan& plan) {
  switch (row.malformed.fate) {
  case Malformed::Fate::NotRead:
  case Malformed::Fate::NotClaimed:
    return;
  case Malformed::Fate::Dropped:
    plan.step = HandlerStep::Drop;
    return;
  case Malformed::Fate::Refused:
    plan.step = HandlerStep::HandOver;
    if (row.malformed.refusal_keeps_frame) {
      plan.event.emplace(row.malformed.refusal, FrameEventContent{input.frame});
    } else {
      emplace_bare(plan, row.malformed.refusal);
    }
    return;
  }
}

// The event of a claimed frame its decoder read (or that has none), by the row's content.
void plan_claimed(const ClientMessage& row, const SessionMessageInput& input,
                  SessionMessagePlan& plan) {
  plan.step = step_of(row.hand_over);
  switch (row.content) {
  case EventContent::Frame:
    plan.event.emplace(row.kind, FrameEventContent{input.frame});
    return;
  case EventContent::SessionText:
    // The runtime reads the request as text; the frame keeps its type beside it.
    plan.event.emplace(row.kind,
                       FrameEventContent{Frame{input.frame.message_type,
                                               protocol::SharedBytes::freeze(
                                                   protocol::decode_session_text_lossy(
                                                       input.utf8, input.frame.payload.view()))}});
    return;
  case EventContent::Nothing:
    emplace_bare(plan, row.kind);
    return;
  case EventContent::PrivateMessageReading:
  case EventContent::ChannelLineReading:
    break; // read by plan_private_message and plan_channel_line
  }
}

// 205: the event carries the reading with the frame, read once here.
void plan_private_message(const ClientMessage& row, const SessionMessageInput& input,
                          SessionMessagePlan& plan) {
  const auto decoded = protocol::decode_private_message(input.frame);
  if (!decoded.is_parsed()) {
    plan_malformed(row, input, plan);
    return;
  }
  plan.step = step_of(row.hand_over);
  plan.event.emplace(row.kind, PrivateMessageContent{input.frame, decoded.value()});
  plan.in_session = runs_in_session(row);
}

// Channel text, read once here: a line of a user of the row's raw-frame level that
// reads as a frame, on a frame that did not itself come from one, becomes the membership
// question; any other is the row's event, which carries the reading.
void plan_channel_line(const ClientMessage& row, const SessionMessageInput& input,
                       SessionMessagePlan& plan) {
  const auto decoded = protocol::decode_channel_line(input.frame);
  if (!decoded.is_parsed()) {
    plan_malformed(row, input, plan);
    return;
  }
  if (!input.frame_note && input.level && at_least(*input.level, *row.raw_frames_from)) {
    if (const auto raw = protocol::parse_raw_frame_command(decoded.value().text)) {
      plan.step = HandlerStep::RawFrameCheck;
      plan.event.emplace(SessionEventKind::ChannelMemberName,
                         TextEventContent{protocol::decode_session_text_lossy(
                             input.utf8, decoded.value().channel)});
      plan.raw = Frame{raw->message_type, input.frame.payload.slice_of(raw->payload)};
      return;
    }
  }
  plan.step = step_of(row.hand_over);
  plan.event.emplace(row.kind, ChannelLineContent{input.frame, decoded.value()});
  plan.in_session = runs_in_session(row, decoded.value().text);
}

void plan_row(const ClientMessage& row, const SessionMessageInput& input,
              SessionMessagePlan& plan) {
  if (row.content == EventContent::PrivateMessageReading) {
    plan_private_message(row, input, plan);
    return;
  }
  if (row.content == EventContent::ChannelLineReading) {
    plan_channel_line(row, input, plan);
    return;
  }
  if (row.decoder != nullptr && !row.decoder(input.frame, input.utf8)) {
    plan_malformed(row, input, plan);
    return;
  }
  plan_claimed(row, input, plan);
}

} // namespace

SessionMessagePlan plan_session_message(const SessionMessageInput& input) {
  // One plan for every branch: it is built in the caller's place, never moved.
  SessionMessagePlan plan;
  const ClientMessage* row = client_message(input.frame.message_type);
  if (row == nullptr) {
    return plan;
  }
  plan_row(*row, input, plan);
  if (plan.step == HandlerStep::NotMine) {
    return plan;
  }
  plan.flush = row->flush;
  plan.race = row->race;
  plan.gate = row->gate;
  if (plan.event && row->keeps_note) {
    plan.event->frame_note = input.frame_note;
  }
  return plan;
}

} // namespace kestrum

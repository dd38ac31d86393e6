#pragma once

// What the kinds of the registered session runtime share to read their event and answer
// it: the frame an event carries, the notice route its frame note names, and the one
// answer on the event's reply channel.
//
// The frame note of an event is the origin of a frame that did not come from the
// socket: a service pseudo-user's name ("OperServ", "NickServ", "ChanServ", "MsgServ",
// any ASCII case) for a frame a service injected, or a channel's display name for a raw
// frame typed into that channel. Answers then go out as notices from that sender
// (texts/notice_frames.hpp) instead of plain 404 frames.
//
// Thread-safe as far as the event is owned by its caller.

#include <optional>
#include <string>

#include "protocol/channels/channel_text.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/users/private_message.hpp"
#include "registry/session_record.hpp"
#include "runtime/event_completion.hpp"
#include "runtime/session_event.hpp"
#include "runtime/session_services.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text_keys.hpp"

namespace kestrum {

struct SessionRuntime;

// The snapshot of the session that sent the event; none when the event names no session,
// the runtime has no registry, or the session is gone.
[[nodiscard]] std::optional<SessionSnapshot> event_sender_snapshot(const SessionRuntime& runtime,
                                                                  const SessionEvent& event);

// The frame of an event whose content is a frame (a private message's and a channel
// line's among them); null otherwise.
[[nodiscard]] const protocol::Frame* event_frame(const SessionEvent& event) noexcept;

// The reading of a private-message event: the one its content carries, else its
// frame's, read here; none without a frame, and for a frame decode_private_message
// refuses. The views lie in the event's frame.
[[nodiscard]] std::optional<protocol::PrivateMessage>
event_private_message(const SessionEvent& event);

// The same for a channel-line event and decode_channel_line: the carried reading, else
// the frame's (NotThisType without a frame).
[[nodiscard]] protocol::DecodeOutcome<protocol::ChannelText>
event_channel_line(const SessionEvent& event);

// The delivery receipt the event's frame carries (FrameEventContent::receipt); null when
// it carries none. It lives as long as the event.
[[nodiscard]] DeliveryReceipt* event_delivery_receipt(const SessionEvent& event) noexcept;

// The whole payload of the event's frame, decoded lossily in the event's text encoding;
// empty without a frame.
[[nodiscard]] std::string event_payload_text(const SessionEvent& event);

// The notice route of the event's frame note; none without a note.
[[nodiscard]] std::optional<NoticeTarget> notice_route(const SessionEvent& event);
// The route a frame note names: the service pseudo-user of that name (ASCII case
// ignored), else the channel of that name.
[[nodiscard]] NoticeTarget notice_route_of_note(std::string_view note);

// Sends `frames` on the event's reply channel of frame blocks, its one-shot or its
// caller's slot (nothing for an event with another reply form); a requester that went
// away is not an error.
void send_reply_frames(SessionEvent& event, SessionReplyBlocks frames);

// One of the fixed server texts (`key`, as an installed language file has it now, else
// built in) as one 404 in the given encoding (encode_fixed_text_frame). The assembled
// services proved that the built-in text frames, so a runtime with services always
// answers; one without gives no frame when the text does not fit.
[[nodiscard]] SessionReplyBlocks fixed_server_text_frames(const SessionRuntime& runtime,
                                                          ProtocolTextKey key, bool utf8);

// send_reply_frames, then Completed.
[[nodiscard]] EventCompletion complete_with_frames(SessionEvent& event, SessionReplyBlocks frames);

} // namespace kestrum

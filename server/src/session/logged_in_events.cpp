/*
 * Sorts the frames of a logged-in client into session events by message type. The request families
 * run a protocol decoder only to learn whether the payload parses; the decoded value is dropped,
 * and the event carries either the frame itself or a kind that marks the arguments as invalid.
 * Transfer status and channel frames pass without a decode, and a type with no case gives no
 * event.
 */
#include "session/logged_in_events.hpp"

#include <string>
#include <utility>

#include "protocol/direct_browse.hpp"
#include "protocol/payload_request.hpp"
#include "protocol/queue_limit.hpp"
#include "protocol/session_text.hpp"
#include "protocol/transfer.hpp"

namespace kestrum {

using protocol::Frame;

std::optional<SessionEvent> logged_in_event_of(const Frame& frame, bool utf8) {
  using Kind = SessionEventKind;
  const std::uint16_t type = frame.message_type;
  auto whole = [&frame](Kind kind) { return SessionEvent(kind, FrameEventContent{frame}); };
  auto bare = [](Kind kind) { return SessionEvent(kind, std::monostate{}); };
  switch (type) {
  case 10121:
    return protocol::decode_message_10121(frame).is_parsed() ? whole(Kind::WhoWas)
                                                             : bare(Kind::WhoisInvalidArguments);
  case 603:
    return protocol::decode_message_603(frame).is_parsed() ? whole(Kind::Whois)
                                                           : bare(Kind::WhoisInvalidArguments);
  // A malformed 640 and a malformed 641 end as the same event, because bare drops the frame and
  // its type with it.
  case 640:
  case 641:
    return protocol::decode_direct_browse(frame).is_parsed()
               ? whole(Kind::DirectBrowse)
               : bare(Kind::DirectBrowseInvalidArguments);
  case 619:
    return protocol::decode_queue_limit(frame).is_parsed() ? whole(Kind::QueueLimit)
                                                           : whole(Kind::QueueLimitInvalidArguments);
  // Four request types become one kind, so afterwards 203 and 609 differ only by the type in the
  // frame they carry, on the malformed path as well.
  case 203:
  case 500:
  case 608:
  case 609:
    return protocol::decode_transfer_request(frame).is_parsed()
               ? whole(Kind::P2pDelivery)
               : whole(Kind::P2pDeliveryInvalidArguments);
  case 218:
  case 219:
  case 220:
  case 221:
  case 8112:
  case 8113:
    return whole(Kind::TransferStatus);
  case 400:
    return whole(Kind::ChannelJoin);
  case 401:
    return whole(Kind::ChannelPart);
  // The only family that uses utf8. It has no malformed outcome: the text is decoded lossily and
  // put into a new frame.
  case 10500:
  case 10501:
  case 10502:
  case 10503:
  case 10504:
    // The runtime reads the request as text; the frame keeps its type beside it.
    return SessionEvent(Kind::MsgServCommand,
                        FrameEventContent{Frame{type, protocol::SharedBytes::freeze(
                                                          protocol::decode_session_text_lossy(
                                                              utf8, frame.payload.view()))}});
  default:
    return std::nullopt;
  }
}

} // namespace kestrum

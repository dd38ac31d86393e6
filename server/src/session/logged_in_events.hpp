#pragma once

// The session events that frames of a logged-in client become when the routing hands
// them to the registered session runtime as one exchange (a reply of frame blocks):
//
//   client type               event kind                               content
//   603                       88 Whois, 85 without a word              the frame / none
//   10121                     89 WhoWas, 85 without a word             the frame / none
//   640, 641                  84 DirectBrowse, 83 when malformed        the frame / none
//   619                       82 QueueLimit, 81 when malformed          the frame
//   203, 500, 608, 609        80 P2pDelivery, 79 when malformed         the frame
//   218 to 221, 8112, 8113    90 TransferStatus                         the frame
//   400, 401                  49 ChannelJoin, 50 ChannelPart            the frame
//   10500 to 10504            75 MsgServCommand                         the frame, its payload
//                                                                       as UTF-8 text
//
// "The frame" is a shared copy (the payload bytes are not copied); the runtime decodes it
// again with the same pure decoders. The malformed forms keep the frame where the
// runtime needs its type to answer. The common fields (acting session, peer, text flag,
// reply) are filled in by the exchange; kinds 49 and 50 get a ChannelMembershipReply,
// whose notices for the channel's other members are released once its frames are
// written. Pure and thread-safe.

#include <optional>

#include "protocol/frame.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {

// The event of the table above; none for every other type. `utf8` is the session's
// text-encoding flag (true UTF-8, false CP932), used to read the 10500-family text.
[[nodiscard]] std::optional<SessionEvent> logged_in_event_of(const protocol::Frame& frame, bool utf8);

} // namespace kestrum

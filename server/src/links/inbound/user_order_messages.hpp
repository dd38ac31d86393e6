#pragma once

// Orders and news about users from a link's peer, applied at once and then passed on:
//   8014  a remote kick of one nick (exactly one field): after the sync only
//         ("8014-before-sync"; "8014-unreadable"; the sink's kick on its blocking pool,
//         refused: "8014-not-applied").
//   8015  an operator notice ("404 <category> <text>"): to this server's operators of
//         the category (LinkRegistry::route_received_frame checks the link, the
//         category and the text); passed on whatever the notice step found.
//   8017  a user state update, of which only the points apply here: after the sync,
//         enveloped, from a Kestrum or Vantrel peer, readable; the delta of field 11
//         only from a Kestrum peer. It then goes on as a linked command (the verdict
//         the caller gives it).
//
// Parameters by value: the receive loop awaits each call before its next message.

#include <boost/asio/awaitable.hpp>

#include "links/inbound/inbound_message.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<InboundVerdict>
handle_remote_kick(InboundLinkContext link, bool synced, InboundLinkMessage message);
[[nodiscard]] InboundVerdict handle_operator_notice(const InboundLinkContext& link,
                                                    const InboundLinkMessage& message);
// Applies the points of an 8017 where they apply; the caller hands the message on.
boost::asio::awaitable<void> apply_user_state_points(InboundLinkContext link, bool synced,
                                                     InboundLinkMessage message);

} // namespace kestrum

#pragma once

// Delivery of user messages that arrived over a server link (a relayed user message,
// 8100, and a linked private message): by the inner type, to the recipient's terminals
// here, to a guild peer that hosts the recipient, or on to the link the recipient is
// behind now.
//
//   204 206 501 607 609 642  transfer path: the recipient's terminals that made the
//                            matching request (select_reply_terminals, return_routes.hpp;
//                            every terminal without a record), the frame re-encoded
//                            strictly for each ("KESTRUM_P2P_DELIVERY_DEGRADED
//                            error_id=linked-response-encoding-failed type= source_handle=
//                            source_generation=" when it cannot be); a 206 or 609 for a
//                            recipient not here goes to the guild peer that owns it
//                            (GuildLookups::relay_transfer_failure)
//   205                      private-message path (below)
//   626 751 752              a recipient not here whom a guild peer hosts gets it there
//                            when the sender is a user of the source link; else 751 and
//                            752 after the sender check (751: the ignore test), 626 plain;
//                            a 752 that the link side reads as a reply to a ping of every
//                            linked server (LinkEgress::render_server_pong) goes as a 403
//                            of the announcement it renders
//   212 213                  a requester here: its browse plan (linked_reply_plumbing.hpp);
//                            a requester not here: its browse relay registration (a guild
//                            peer's user), else Offline, so the reply is passed on
//   any other                plain path: every terminal, the text re-encoded lossily
//
// The sender of a private message or ping is its first word; it must be a directory
// user seen through the source link (its link id is the source's generation), else the
// message is dropped. A private message beginning "Server " (a server's notice) skips
// the sender check, the MSG mode and the ignore list, unless a user of the source link
// is called Server: then it is a user's message like any other. A server's notice is
// never handed to the guild or passed on.
//
// Private-message path, for a recipient here: every live terminal with the MSG mode,
// a cloaked Moderator-or-above recipient and a sender up to User level, a recipient who
// ignores a sender up to User level, or a text longer than `private_message_limit` once
// written in the recipient's encoding: dropped (Local). Otherwise each terminal gets
// "sender text" in its own encoding (terminals with the MSG mode skipped for users'
// messages). A recipient not here: the guild
// (GuildLookups::relay_linked_private_message).
//
// A path that ends Offline passes the frame on to the recipient's remote entry when that
// entry came through another link than the source; never back over the source link.
//
// Outcomes: EgressOutcome (Local, Linked, Offline, Unavailable, PayloadTooLarge).
// Runs inside the link's receive task; no lock is held across an await.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "delivery/egress/link_source.hpp"
#include "delivery/egress/user_egress.hpp"
#include "protocol/frames/frame.hpp"

namespace kestrum {

class GuildLookups;

struct LinkRelayedFrame {
  LinkSource source;     // the neighbour's server id and its link's generation
  std::string recipient; // as the linked server wrote it
  UserEgress egress;
  protocol::Frame frame; // the inner message
  bool payload_utf8 = true;
  std::uint64_t private_message_limit = 0; // 0: no limit
  std::shared_ptr<GuildLookups> guild{};   // null: no guild
};

[[nodiscard]] boost::asio::awaitable<EgressOutcome> deliver_link_relayed_frame(LinkRelayedFrame relayed);

// A private message (205) delivered as deliver_link_relayed_frame delivers it, at once:
// its outcome, or none when it is to go through deliver_link_relayed_frame after all (a
// frame of another type, or a recipient not here who is behind another link: only
// passing it on there waits). Nothing has been delivered when it answers none.
[[nodiscard]] std::optional<EgressOutcome> deliver_link_private_message_now(const LinkRelayedFrame& relayed);

// The frame's text to every terminal of `username_key`, each in its own encoding (a
// character CP932 lacks becomes '?'), in the frame's type. Local when one took it, else
// Linked, else the first Unavailable or PayloadTooLarge, else Offline.
[[nodiscard]] boost::asio::awaitable<EgressOutcome>
deliver_link_text_to_local_user(UserEgress egress, std::string username_key, protocol::Frame frame,
                                bool payload_utf8);

} // namespace kestrum

#pragma once

// Channel messages from a link's peer: definitions (8008), members and joins (400),
// parts (401), and during the sync the operators (8010) and voices (8009) of its
// moderated channels.
//
// During the peer's initial sync they are only collected (InboundSync):
//   8008  moves the sync into its channel section; the first definition of a channel
//         key wins (a later one is dropped silently); a direct one is enveloped for the
//         other links, sent once the sync is applied ("8008-forward-unprepared").
//   400   a member of a channel defined earlier ("400-out-of-order" before any
//         definition, "400-unknown-channel"), each nick once (Unicode lower case).
//   8010 (enveloped) and 8009 (direct): a pair is taken only when its handle is the
//         message's origin, the channel is defined moderated, the nick is its member
//         and was announced below Moderator, both flags are set and no operator pair
//         of it exists; an operator pair replaces a voice pair. Refusals are silent.
//   401   "401-before-sync".
// After the sync, enveloped joins and parts apply through the sink ("<type>-not-broadcast",
// "<type>-not-applied"); a join that makes the user new in a channel that gives it
// operator rights or voice here (the sync's grant rule, link_sync_predicates.hpp) is told
// back to the user's own server, 8010 then 8009 ("KESTRUM_SERVER_LINK_DEGRADED
// channel-operator-route" / "channel-voice-route" when it cannot go); a definition
// applies through the sink and is passed on only when it changed the channel
// ("8008-not-applied"); a direct one (RozuzUdo23 and
// Vantrel peers only, the loop's gate sees to that) that changed the channel is
// enveloped for the other links here ("KESTRUM_SERVER_LINK_DEGRADED
// channel-resync-definition" / "channel-resync-forward").
//
// Parameters by value: the receive loop awaits each call before its next message;
// `sync` is the peer's sync while it runs, null after it.

#include <boost/asio/awaitable.hpp>

#include "links/inbound/inbound_message.hpp"
#include "links/inbound/inbound_sync.hpp"

namespace kestrum {

[[nodiscard]] InboundVerdict handle_channel_member(const InboundLinkContext& link,
                                                   InboundSync* sync,
                                                   const InboundLinkMessage& message);
// A 400 of the sync, whose relay to the other links, when it has one, waits in the sync
// until its completion has passed on the users and channels.
[[nodiscard]] InboundVerdict hold_sync_channel_member(const InboundLinkContext& link,
                                                      InboundSync& sync,
                                                      const InboundLinkMessage& message,
                                                      std::vector<LinkDelivery>& forward);
[[nodiscard]] InboundVerdict handle_channel_part(const InboundLinkContext& link, bool synced,
                                                 const InboundLinkMessage& message);
[[nodiscard]] boost::asio::awaitable<InboundVerdict>
handle_channel_definition(InboundLinkContext link, InboundSync* sync, InboundLinkMessage message);
// 8009 and 8010 of the sync.
[[nodiscard]] InboundVerdict handle_channel_pair(InboundSync& sync,
                                                 const InboundLinkMessage& message);

} // namespace kestrum

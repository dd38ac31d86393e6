#pragma once

// Delivery to user locations (user_egress.hpp): frames into a local terminal's outbox
// within its byte budget, or to the server link behind which a remote user is.
//
// Outbox rules (session_outbox.hpp): every frame is encoded once, under the service's
// maximum payload, before the budget is charged; an outbox that cannot take an item
// refuses it at once, delivery never waits. Two ways in:
//   - the plain delivery (`deliver_to_local_terminal`, `deliver_frames_to_location`,
//     `deliver_text_to_user`): a refusal by the budget or the queue drops the item and
//     raises the terminal's close signal, so that session ends with Backpressure; one
//     refused item is enough;
//   - the try-delivery (`try_deliver_frame_to_location`): a refusal drops the item and
//     leaves the session open.
// A terminal is confirmed in the session registry by username key and handle before
// anything is queued: a terminal that has gone, or logged in again (a new generation),
// is Offline. The outbox used is the one of the location's snapshot.
//
// Remote locations go to the installed LinkEgress (Unavailable when none is installed
// or the link runtime is gone); the frame is handed on unchanged, so callers build its
// payload in the encoding the link expects.
//
// No operation here but the multi-login copy writes a diagnostic line: callers log their own
// degraded events from the outcome. Thread-safe; no lock is held while queuing or awaiting.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "delivery/egress/user_egress.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_views.hpp"

namespace kestrum {

// Queues `frames` to a local terminal as one item: Local when queued; Unavailable for a
// remote location, or when the outbox refused (close signal raised); Offline when the
// terminal is no longer in the registry under this handle; PayloadTooLarge (nothing
// queued, the session untouched) when a frame does not fit the maximum payload.
[[nodiscard]] EgressOutcome deliver_to_local_terminal(const UserEgress& egress,
                                                      UserLocation location,
                                                      std::span<const protocol::Frame> frames);

// A private message (205: sender nick, one space, text) to every terminal of the
// username key, each written in the terminal's encoding (the sender strictly, the text
// lossily). The outcomes of the terminals that got a frame merge (merge_egress_outcomes)
// from Offline, so a user without terminals is Offline and one terminal that took the
// message makes Local. Terminals that get no frame count only while the result is still
// Offline: with `skip_refusing` one carrying the MSG bit counts as Local, and one whose
// encoding cannot hold the sender nick counts as Unavailable.
[[nodiscard]] EgressOutcome deliver_text_to_user(const UserEgress& egress,
                                                 std::string_view username_key,
                                                 std::string_view sender_nick,
                                                 std::string_view text, bool skip_refusing);
// The same over terminals already read from the registry (SessionRegistry::
// message_terminals, or the recipient's terminals of PrivateMessageSessions::parties): a
// terminal that was not live when read counts as Offline. Terminals of one encoding
// share one frame. `text_ascii` true says the caller knows the text is all ASCII, so it
// is not scanned again; false (not known) is always correct.
[[nodiscard]] EgressOutcome deliver_text_to_terminals(std::size_t max_payload,
                                                      std::span<const MessageTerminal> terminals,
                                                      std::string_view sender_nick,
                                                      std::string_view text, bool text_ascii,
                                                      bool skip_refusing);

// `text` as a frame of `message_type` to every live terminal of the username key, written
// lossily in each terminal's encoding, without ending any session: Local when one took
// it; a frame over the maximum payload (PayloadTooLarge) or an outbox refusal
// (Unavailable) counts while nothing better was reached; Offline without live terminals.
[[nodiscard]] EgressOutcome deliver_text_frame_to_live_terminals(const UserEgress& egress,
                                                                 std::string_view username_key,
                                                                 std::uint16_t message_type,
                                                                 std::string_view text);

// The copy of a private message to other terminals of its sender (multi-login), each
// in order: a terminal that takes the extension's copies gets message 9320 with
// `extension_name`, any other message 205 with `plain_name`; the payload is the name
// written strictly in the terminal's encoding (a terminal that cannot hold it is
// skipped), one space and the text written lossily. A frame over the maximum payload is
// skipped. An outbox refusal drops the copy and writes
// "KESTRUM_MULTI_LOGIN_DEGRADED error_id=im-copy-delivery"; the session stays open.
void copy_private_message_to_other_terminals(const UserEgress& egress,
                                             std::span<const MessageTerminal> terminals,
                                             std::string_view plain_name,
                                             std::string_view extension_name,
                                             std::string_view text);

// One frame to a location: local as deliver_to_local_terminal; remote through
// LinkEgress::send_to_user, Linked when the link accepted it, else Unavailable.
[[nodiscard]] boost::asio::awaitable<EgressOutcome>
deliver_frames_to_location(UserEgress egress, UserLocation location, protocol::Frame frame);

// As deliver_frames_to_location, but a local terminal's session is never ended: a
// terminal whose `alive` flag is clear is Offline without asking the registry, and an
// outbox refusal is Unavailable with the close signal untouched.
[[nodiscard]] boost::asio::awaitable<EgressOutcome>
try_deliver_frame_to_location(UserEgress egress, UserLocation location, protocol::Frame frame);
// The local part of that try-delivery for `frames` as one item: all of them are queued,
// in order, or none is. Unavailable for a remote location.
[[nodiscard]] EgressOutcome try_deliver_to_local_terminal(const UserEgress& egress,
                                                          const UserLocation& location,
                                                          std::span<const protocol::Frame> frames);

// A private message to every remote entry of a nick (`entries`, as the directory's
// remote_entry_routes gives them), each sent over its link as the link form of 205
// (sender, space, the target's nick as the entry holds it, space, text) in the link
// route's encoding (nicks strictly, the text lossily). An entry whose route is missing or
// records no encoding, whose nicks cannot be encoded, or whose link refused, counts as
// Unavailable. Offline when there is no entry; the outcomes merge as above. A link send
// never waits, so neither does this.
[[nodiscard]] EgressOutcome
relay_private_message_to_remote_locations(const UserEgress& egress,
                                          std::span<const RemoteEntryRoute> entries,
                                          std::string_view sender_nick, std::string_view text);

} // namespace kestrum

#pragma once

// Delivery targets and return routes.
//
// A user may be logged in on several terminals here and on other servers. Notices about
// the user as a person go to every terminal (collect_user_delivery_targets,
// user_egress.hpp; collect_local_terminals); replies to one request go to the terminal
// that asked. For requests relayed between users (transfer requests, direct browses) the
// asking side records a return route, and the answer follows it back:
//
//   - the transfer map: per target (the user the answer must reach), records of
//     (requester, request text such as the file name) -> route. A target keeps at most
//     kTransferRecordsPerTarget records; a new one beyond that drops the oldest. Records
//     of links the target is no longer seen on are dropped when the target's records
//     change, and a departing terminal's records go with it (forget_return_routes).
//   - the pending map: per (target, requester) -> route and when it was recorded, for
//     requests without a text (direct browse). Entries live for the lifetime installed
//     once at start; each recording first removes every entry at least that old, and an
//     entry that old is never found.
// A route is only recorded when the answer could otherwise go astray: the target has
// more than one terminal here, or is behind a link (one remote entry with no terminal
// here needs none: the answer reaches the user by name).
//
// "Target" and "requester" are the words of the table: the target is the user the
// answer goes back to (the one who sent the request), the requester the other party
// (the one who answers). A route is a local terminal (its handle) or a link (id, slot).
//
// Thread-safe: the table (return_route_table.hpp) has its own mutex, never held together
// with the directory or registry locks (they are read before the table is locked). The
// degraded lines of the design for failed lookups never arise: those locks cannot fail.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/egress/return_route_table.hpp"
#include "delivery/egress/user_egress.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_departure.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

// Records where the answer to `requester_nick`'s reply must go for `target_nick` (see the
// file comment); `text` sends it to the transfer map, none to the pending map.
void record_return_route(const UserEgress& egress, std::string_view target_nick,
                         ReturnRoute route, std::string_view requester_nick,
                         std::optional<std::string_view> text);

// Forgets the target's transfer records of links it is no longer seen on and, with a
// handle, those of that terminal and its pending routes (the terminal is leaving).
void forget_return_routes(const UserEgress& egress, std::string_view target_nick,
                          const std::optional<SessionHandle>& handle);

// The departure port of an ending terminal (registry/session_departure.hpp) that first
// forgets the terminal's return routes and then hands the session to `inner` (the
// channel registry; null: nothing more). The session guard of each login holds one.
[[nodiscard]] std::shared_ptr<SessionDeparture>
departure_forgetting_return_routes(std::shared_ptr<SessionDeparture> inner, UserEgress egress);

// Where `requester_nick`'s answer for the target goes, by the record alone: the recorded
// terminal when it is still here, or the recorded link; nothing without a record or when
// the recorded terminal left. `take` removes the record found. An answer that only ever
// follows a request (an upload accepted or refused) goes this way: without the request
// nobody gets it.
struct TransferReplyRoute {
  std::vector<SessionSnapshot> terminals;
  std::optional<RemoteReturnRoute> remote;
};
[[nodiscard]] TransferReplyRoute find_recorded_reply_route(const UserEgress& egress,
                                                           std::string_view target_key,
                                                           std::string_view requester_nick,
                                                           std::optional<std::string_view> text,
                                                           bool take);

// find_recorded_reply_route, and where it finds nothing, every terminal of the target
// here (nothing when the target is nowhere here).
[[nodiscard]] TransferReplyRoute find_transfer_reply_route(const UserEgress& egress,
                                                           std::string_view target_key,
                                                           std::string_view requester_nick,
                                                           std::optional<std::string_view> text,
                                                           bool take);

// The terminals of `target_key` that should get `reply`, a frame that arrived over a link
// for a local user, read in `text_encoding` (1 UTF-8, 0 CP932): 501 and 607 go to the
// terminal that shares the file (501 preferring a firewalled one); 204, 206 and 609 follow
// the transfer route of (other party, file) and take it; 642 follows the pending route;
// anything else, a payload without the field, a field that does not decode, or no route
// goes to every terminal.
[[nodiscard]] std::vector<SessionSnapshot> select_reply_terminals(const UserEgress& egress,
                                                                  std::string_view target_key,
                                                                  std::uint8_t text_encoding,
                                                                  const protocol::Frame& reply);

// Whether `type` is one of the transfer replies select_reply_terminals routes by a field
// (501, 607, 204, 206, 609, 642).
[[nodiscard]] bool is_routed_transfer_reply(std::uint16_t type) noexcept;

} // namespace kestrum

#pragma once

// What a link's receive loop does with the user state (8012) of a user of the linked
// network.
//
// apply_linked_user_state writes the user into the directory through the inbound sink's
// upsert. When the sink hands back the record it replaced and that record is of level
// Leech or User, the user is looked up in the local bans: a ban found here is announced
// to the network (announce_remote_ban: 8014 then 8021) and the answer is Banned. Otherwise
// the nick's ownership is settled with a collision preview and the previewed admission;
// when the settlement removed a holder, an 8014 for the nick goes to the other links and
// the ended local sessions are announced as departures. An admission that replaced the
// same link's entry of the user on the same server (an update) is Applied. The directory
// change of the upsert stays whatever happens after it.
//
// A stale preview is taken again after a yield, at most kLinkedStateAttempts times; then
// the answer is NotApplied with one "KESTRUM_SERVER_LINK_DEGRADED
// error_id=collision-preview-stale" line. The sink's blocking work (the ban lookup, the
// preview and the admission) runs on its blocking-work pool while the link task waits;
// the registry lock is taken only to prepare or queue frames. Without the sink's pool
// nothing is applied (NotApplied). Lines written here:
// "KESTRUM_SERVER_LINK_DEGRADED remote-ban-lookup" (the user is admitted all the same),
// and announce_remote_ban's.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "links/frames/link_frame.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "links/sync/remote_user_admission.hpp"

namespace kestrum {

// The results of apply_linked_user_state; the values are fixed.
enum class LinkedUserState : std::uint8_t {
  Banned = 0,     // banned here: the ban was announced, or could not be encoded
  Applied = 1,
  NotApplied = 2, // the receive loop discards the 8012 ("8012-not-applied")
  Kept = 3,       // a login of the user that came first keeps the nick: dropped, not passed on
};

inline constexpr int kLinkedStateAttempts = 64;

// `record.entry` carries the arrival link (link_id) and the user's home server
// (link_slot); `origin` is the handle of the 8003 envelope the message came in, `utf8`
// the link's text flag, `record_events` whether admissions are recorded in the
// operation log.
boost::asio::awaitable<LinkedUserState>
apply_linked_user_state(std::shared_ptr<ServerLinkRuntime> runtime, RemoteUserRecord record,
                        std::int32_t origin, bool utf8, bool record_events);

// Whether `handle` is the server of link `server_name` installed by `generation`, or a
// server known behind it (under the publication table's lock).
[[nodiscard]] bool handle_behind_link(ServerLinkRuntime& runtime, std::string_view server_name,
                                      std::uint64_t generation, std::int32_t handle);

// The address a remote user is looked up by in the bans: its IPv6 address when the link
// gave one (even beside an IPv4 address), else its IPv4 address in dotted form; empty
// without either.
[[nodiscard]] std::string remote_user_address_text(const NetworkUserView& user);

} // namespace kestrum

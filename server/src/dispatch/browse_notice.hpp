#pragma once

// The browse notice: an operator whose shared files someone browses is told who does it.
//
// notify_browsed_user, for a browse that passed the start's checks (whatever the
// requester's level): nothing when the requester browses their own files (nicks equal
// after ASCII lower-casing) or the target is not online here. Otherwise the target's
// terminals of level Moderator or above that have not hidden browse notices (user-mode
// bit BROWSE, 0x800000) get protocol text 187 "<level> <requester> (<address>) is
// browsing your shared files." as message 404. The address is the requester's IPv4
// address in dotted form, "0.0.0.0" when unknown. A text that cannot be encoded for a
// terminal is not sent to it.
//
// Its terminals here get it at once in their own encoding, through their byte budgets
// (a full queue drops it with the own-notice line). When the same nick is also logged in
// on linked servers, each of its directory entries whose link slot is still routed by the
// same link, whose published level is Moderator or above and whose published user mode
// does not hide browse notices gets the same message over that link, in the link's
// encoding. Those link sends run in a task spawned on `executor`, so the browse answer
// never waits on them; a link that refuses one drops it.
//
// Never waits; thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/user_level.hpp"
#include "protocol/users/user_mode.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

struct SessionRuntime;

void notify_browsed_user(const SessionRuntime& runtime, boost::asio::any_io_executor executor,
                         std::string_view target, std::string_view requester,
                         UserLevel requester_level,
                         const std::optional<Ipv4Octets>& requester_address);

} // namespace kestrum

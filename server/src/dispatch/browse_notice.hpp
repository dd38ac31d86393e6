#pragma once

// The browse notice: an operator whose shared files someone browses is told who does it.
//
// notify_browsed_user, for a browse that passed the start's checks (whatever the
// requester's level): nothing when the requester browses their own files (nicks equal
// after ASCII lower-casing) or the target is not online here. Otherwise each terminal of
// the target of level Moderator or above that has not hidden browse notices (user-mode
// bit BROWSE, 0x800000) gets protocol text 187 "<level> <requester> (<address>) is
// browsing your shared files." as message 404 in its own encoding, through its byte
// budget (a full queue drops it with the own-notice line). The address is the
// requester's IPv4 address in dotted form, "0.0.0.0" when unknown. A text that cannot be
// encoded for a terminal is not sent to it. Never waits; thread-safe.
//
// Only the target's terminals on this server are told: a browse reaches here only for a
// user online here, and a terminal the same user also keeps on a linked server is not
// sent the notice (that would need a delivery over the link that nothing waits for).

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/user_level.hpp"
#include "protocol/user_mode.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

struct SessionRuntime;

void notify_browsed_user(const SessionRuntime& runtime, std::string_view target,
                         std::string_view requester, UserLevel requester_level,
                         const std::optional<Ipv4Octets>& requester_address);

} // namespace kestrum

#pragma once

// The ghost command: a user lists the online users that come from the same IPv4 address,
// or disconnects one of them (a ghost left by a dropped line) by giving its nick and
// password. It is the step behind ">ghost [<user>]" and NickServ's "ghost [<user>
// <pass>]"; the eviction itself is evict_ghost / evict_remote_ghost (ghost_eviction.hpp).
//
// List form (no target): nothing unless the requester's IPv4 address is known; then one
// row per local user with that address other than the requester (nick compared in ASCII
// case), and one per remote user with it whose link route is known (else
// "KESTRUM_GHOST_DEGRADED clone-server-alias-missing"); then the closing line: "Total: n
// items." through the reply target, or an empty 8120 without one.
//
// Kill form: the target nick decoded strictly in the request's code page; the local
// registry first, then a linked user of the directory; "is not online" when neither has
// it. Refused with "permission denied" before any password is looked at when the target
// is the requester, a Console, or not from the requester's known IPv4 address. The
// password is then checked: a registered local target against its account (the account
// of the nick must still be the session's account), an unregistered local target against
// the password its login gave, a linked target against the legacy password its server
// published (both in legacy form, constant time); a wrong one is "permission denied", a
// store or worker failure ends with nothing. Finally requester and target are looked up
// again (the password work gives up the handler slot) and the target is evicted; a
// successful eviction answers nothing. A request whose code page differs from the
// session's current one answers nothing. Passwords are never logged.
//
// The step is a free function over the runtime rather than a member of the login
// authority: the authority lives below the eviction the step ends in.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

struct GhostTargetRequest {
  std::string nick;     // raw payload bytes
  std::string password; // raw payload bytes
};

struct GhostRequest {
  std::optional<GhostTargetRequest> target; // none: the list form
  SessionHandle requester;
  std::optional<NoticeTarget> reply_target; // none: replies as the chat command's
  std::string requester_nick;
  std::optional<Ipv4Octets> requester_ipv4;
  bool session_utf8 = false; // the session's current code page
  bool request_utf8 = false; // the code page the request was decoded with
};

// Runs the step (see the file comment) and answers the frames for the requester.
[[nodiscard]] boost::asio::awaitable<std::vector<protocol::SharedBytes>>
run_ghost_command(const SessionRuntime& runtime, HandlerSlotScope* slot, GhostRequest request);

} // namespace kestrum

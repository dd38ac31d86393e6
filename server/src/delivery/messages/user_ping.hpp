#pragma once

// Two commands of a logged-in user whose whole work is to put one client message into
// every terminal of another user, local or behind a link:
//
//   - the user ping and pong (751, 752): `deliver_ping_or_pong`. The target's terminals
//     each get a message of the same type whose payload is the acting user's name, or
//     the name, one space and the extra text; written in each terminal's encoding
//     (lossily). A pong to "server" (any ASCII case) is the answer to the server's own
//     probe and is consumed here. A ping from a Leech or User to someone who ignores
//     them is not delivered and answered as if the target were offline; so is a target
//     that is nowhere (except the name "server", which is consumed without answer, and a
//     user the guild relays, whose peer gets the message through
//     GuildLookups::relay_to_guild_user when it takes it). The
//     not-online answer is one 404, "user " + name + " is not online" with the name cut
//     at a character boundary to fit; an acting user who switched error notices off
//     gets none.
//   - the operator redirect and cycle (821, 822): `redirect_or_cycle_user`. Only Elite
//     and above may use them, and only on users of a lower level; the target's
//     terminals each get the acting user's payload unchanged. Answers: "permission
//     denied", "wrong number of arguments" (empty payload) and the not-online text,
//     each a notice on the request's route when it came by one (a channel, a service),
//     else a 404, whatever the acting user's error notices; a payload whose first word
//     does not decode gives no answer.
//
// Both answer the frames for the acting user (often none); deliveries that fail for one
// terminal do not stop the others. The references passed in must outlive the coroutine
// (the caller awaits it at once). Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/frames/message_type.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

struct SessionRuntime;
class UserEgress;

struct UserPingRequest {
  // A ping (UserPing) or a pong (UserPong).
  std::uint16_t message_type = wire(protocol::MessageType::UserPing);
  std::string target;               // UTF-8
  std::optional<std::string> extra; // UTF-8
  SessionHandle requester;
  bool utf8 = true; // the acting session's encoding
};

[[nodiscard]] boost::asio::awaitable<std::vector<protocol::SharedBytes>>
deliver_ping_or_pong(const SessionRuntime& runtime, const UserEgress& egress,
                     UserPingRequest request);

struct UserRedirectRequest {
  // A redirect (RedirectClient) or a cycle (CycleClient).
  std::uint16_t message_type = wire(protocol::MessageType::RedirectClient);
  std::string payload;              // the acting user's payload as received
  SessionHandle requester;
  // Where the refusals go: a notice on the route the request came by (a channel, a
  // service), else a 404; they come whatever the requester's error notices.
  std::optional<NoticeTarget> route{};
  bool utf8 = true;
};

[[nodiscard]] boost::asio::awaitable<std::vector<protocol::SharedBytes>>
redirect_or_cycle_user(const SessionRuntime& runtime, const UserEgress& egress,
                       UserRedirectRequest request);

} // namespace kestrum

#pragma once

// Joins made by the server on a user's behalf: a keyword channel named by a newly shared
// file, and the confinement channel a user has just left.
//
// auto_join_channel joins as if the user had asked (the channel list's join job, then
// ChannelRegistry::join_channel with the policy's checks; for a keyword join, origin
// Client, a new channel's name is completed with "#" under prependChannelHash, as a
// user's own join is):
//   - joined: the join's frames are queued to the user's terminal, the members are told,
//     the member's share count is shown and the join goes to the link relay hook; Joined;
//   - refused for an invalid name, creation denied, too many channels, a full channel or
//     a permission (codes 0 to 4): the join refusal text is queued to the user;
//     NotJoined;
//   - refused otherwise (a stale session, a frame that cannot be written, storage), or a
//     refusal text that cannot be written: nothing is sent; Failed. A session that has
//     gone ends the join quietly (Failed).
// A refusal of a join not asked by the client writes one line
//   KESTRUM_FORCE_ENTER_SKIPPED user=<nick> ip=<address> join-refused origin=<origin>
//     reason=<ChannelError name>
// Frames queued to the user go within its byte budget; an outbox that refuses them
// closes that session (it cannot keep up).
//
// confinement_rejoin puts a user back into the channel it has just left when the
// force-enter settings have force-enter and confinement on and a rule names that channel
// exactly (bytes compared, letter case counts) for the user's level (Leech to Elite; the
// console never). A user whose shares are still being registered is not rejoined.
//
// Neither holds a lock across an await.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "channels/channel_membership_events.hpp"
#include "channels/join_origin.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

struct SessionRuntime;

enum class AutoJoinOutcome : std::uint8_t {
  Joined,
  NotJoined, // refused, the user told
  Failed,    // could not be tried or told; nobody told
};

struct AutoJoinRequest {
  std::string channel;
  SessionHandle session;
  JoinOrigin origin = JoinOrigin::Client;
};

[[nodiscard]] boost::asio::awaitable<AutoJoinOutcome>
auto_join_channel(const SessionRuntime& runtime, AutoJoinRequest request);

[[nodiscard]] boost::asio::awaitable<void>
confinement_rejoin(const SessionRuntime& runtime, std::string channel, SessionHandle session);

// The neighbours of the executor's part event: a part is followed by confinement_rejoin.
class ConfinementNeighbours final : public ChannelMembershipNeighbours {
public:
  [[nodiscard]] boost::asio::awaitable<void>
  force_enter_re_check(const SessionRuntime& runtime, SessionHandle session,
                       std::string channel) const override;
};

} // namespace kestrum

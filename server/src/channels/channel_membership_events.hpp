#pragma once

// The channel join and part events (ChannelJoin and ChannelPart): a
// logged-in user's request to enter (client message 400) or leave (401) a channel. The
// event carries the client frame; its whole payload, decoded leniently in the session's
// code page, is the channel argument as the user gave it.
//
// Join, in order:
//   1. the acting session's snapshot (name, level, client, link speed, cloak); a session
//      that is gone ends the event with RuntimeFailure and no answer;
//   2. an argument of ASCII digits only is looked up in the invitation memo under the
//      user's nick: on a hit the remembered channel is joined, without the policy's
//      channel-count and name checks; otherwise the argument is the channel name;
//      while the session is still registering its first share list (the force-enter
//      settle), the channel goes to its deferred joins instead and the answer is empty;
//   3. the member's shared-file count is refreshed from the registry, read on the login
//      authority's blocking-work pool (read_member_share_count; without a pool the
//      snapshot's figure stands);
//   4. the channel list's join job, then ChannelRegistry::join_channel. A ChannelError
//      0 to 4 is answered with one 404 carrying the service's refusal text for it in the
//      session's code page; Encoding (a frame for the joiner or a member could not be
//      built) with an empty answer and one "KESTRUM_CHANNEL_MEMBERSHIP_DEGRADED join"
//      line, so the session stays open; the other errors end the event with
//      RuntimeFailure and no answer;
//   5. the access flags of the link broadcast (only for a User, level 1), the member's
//      share count shown when a membership was created;
//   6. the answer (frames and the notices for the other members), then, when a
//      membership was created and the change is to be relayed, the link broadcast.
// Part, in order: the channel list's part job, ChannelRegistry::leave_channel (Encoding
// is answered empty with a "KESTRUM_CHANNEL_MEMBERSHIP_DEGRADED part" line; any other
// error of either ends the event with RuntimeFailure and no answer), the link broadcast
// (kind 0, both flags clear), the answer, then the force-enter re-check of the channel
// left.
//
// The answer: the event's frames-and-notices reply (ChannelMembershipReply). Members are
// told even when the requester is gone: the notices are released when the reply is
// dropped unread (channels/registry/channel_notification_release.hpp). An event that
// still carries the plain reply of frame blocks gets the frames, and the notices are
// delivered right after.
//
// Each step is awaited to its end before the next; the registry change takes the
// membership lock inside the registry and no lock is held across an await.
//
// The share-count display, the broadcast to linked servers and the guild, the
// force-enter re-check and the invitation recall are reached through
// ChannelMembershipNeighbours; its default bodies are the running server's behaviour,
// and tests override them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "registry/session_handle.hpp"
#include "runtime/event_completion.hpp"
#include "runtime/session_event.hpp"
#include "runtime/session_event_handler.hpp"

namespace kestrum {

struct SessionRuntime;

// A membership change told to linked servers.
struct ChannelLinkBroadcast {
  std::string nick;
  std::string channel; // canonical name
  bool joined = false; // membership kind: 1 join, 0 part
  bool operator_rights = false;
  bool listed_operator = false;

  friend bool operator==(const ChannelLinkBroadcast&, const ChannelLinkBroadcast&) = default;
};

class ChannelMembershipNeighbours {
public:
  virtual ~ChannelMembershipNeighbours() = default;

  // The channel remembered for an invitation of `nick` within the last hour: the
  // runtime's invitation memo asked at the current Unix time; none without a memo.
  [[nodiscard]] virtual std::optional<std::string>
  recall_invitation(const SessionRuntime& runtime, std::string_view nick) const;
  // Records the new member's live shared-file count, as read on the pool before the
  // join, in all its member entries, so member lists show it (nothing without a count).
  virtual void show_member_share_count(const SessionRuntime& runtime,
                                       const SessionHandle& session,
                                       std::optional<std::uint64_t> count) const;
  // Tells linked servers and the guild of the change through the link hook; without a
  // link runtime only the guild hears of it (after the membership re-check). Logs its own
  // failure.
  [[nodiscard]] virtual boost::asio::awaitable<void>
  broadcast_channel_to_links(const SessionRuntime& runtime, ChannelLinkBroadcast change) const;
  // Puts the user back into `channel` when the force-enter rules name it for the user's
  // level. Nothing by default; ConfinementNeighbours (auto_join_channel.hpp) does it.
  [[nodiscard]] virtual boost::asio::awaitable<void>
  force_enter_re_check(const SessionRuntime& runtime, SessionHandle session,
                       std::string channel) const;
};

// The executor's entries for ChannelJoin and ChannelPart, with the default neighbours.
[[nodiscard]] SessionEventHandler run_channel_join_event;
[[nodiscard]] SessionEventHandler run_channel_part_event;

// The same with the given neighbours (which must outlive the execution).
[[nodiscard]] boost::asio::awaitable<EventCompletion>
execute_channel_join_event(const SessionRuntime& runtime, SessionEvent event,
                           const ChannelMembershipNeighbours& neighbours);
[[nodiscard]] boost::asio::awaitable<EventCompletion>
execute_channel_part_event(const SessionRuntime& runtime, SessionEvent event,
                           const ChannelMembershipNeighbours& neighbours);

// Whether a join argument names an invitation: not empty, ASCII digits 0 to 9 only.
[[nodiscard]] bool is_invitation_reference(std::string_view channel) noexcept;

} // namespace kestrum

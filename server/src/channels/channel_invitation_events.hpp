#pragma once

// The invitation events and the membership question of a logged-in user:
//   - ChannelInvite (client messages 430 and 10210, and the '>invite' command):
//     asks another user into a channel (invite_to_channel below);
//   - ForgetInvitation (432): drops the invitation remembered for the requester;
//     answers nothing;
//   - ChannelMemberName: the display name of the named channel when the
//     requester's very terminal is a member of it, as the one block of the answer; an
//     empty answer otherwise (a bad name is answered without reading the registry).
//
// ChannelInvite answers a list of frames through channel_command_reply.hpp. A requester
// whose session is gone gets no answer (RuntimeFailure). Without two names, "Invalid
// arguments" (left out while ERROR is off and there is no route); a name that does not
// decode in the session's code page: an empty answer.
//
// invite_to_channel, in order:
//   1. an existing channel: when it is hidden (private or anonymous), or with
//      `full_check`, the requester must be a member (here or, for a user on a linked
//      server, through its linked entries), a Moderator or higher, or hold the channel
//      among its channels, and in every case be at least the channel's minimum
//      level; else "permission denied";
//   2. a missing channel: with `full_check` "no such channel"; otherwise the name must
//      be 1 to 32 bytes without NUL, LF or CR (else nothing is answered) and is invited
//      into under its ASCII lower-case form;
//   3. the target is looked up (a local terminal first, then the user directory); a
//      target that is nowhere is handed to the guild (a user of a guild peer is invited
//      through its own server; one already in the channel there gets text 181 below),
//      and otherwise gets no answer;
//   4. a target already in the channel: text 181 "{target} is already in channel
//      {channel}." to the requester, nothing to the target;
//   5. a target behind a server link: the result says so, and the caller that speaks for
//      a user of this server floods the request to the linked servers (the target's own
//      server delivers it); the inviter is told nothing, as for a local target;
//   6. a local target gets, in its own code page, a 404 with text 121 "You were invited
//      to channel {channel} by {inviter}" and the invitation 430 (inviter, channel, the
//      channel's topic, empty for a channel that does not exist); then the invitation is remembered under the target's nick for an
//      hour (TimedNickMemo), replacing an earlier one. A target whose frames cannot be
//      written gets nothing and nothing is remembered.
// The client entry points invite without the full check. A request relayed from a link
// reaches a target behind another link not at all: relayed invitations go no further.

#include <optional>
#include <string>
#include <string_view>

#include "registry/session_record.hpp"
#include "runtime/session_event_handler.hpp"
#include "runtime/session_small_replies.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

struct SessionRuntime;
struct ChannelCommandReply;

struct ChannelInviteRequest {
  std::string channel;      // decoded
  std::string target;       // decoded
  bool full_check = false;
};

// What an invitation left to its caller: the frames for the requester (possibly none),
// and whether the target is a user behind a server link, whom only the link relay reaches.
struct ChannelInviteOutcome {
  FrameList replies;
  bool target_behind_link = false;
};

[[nodiscard]] ChannelInviteOutcome invite_to_channel(const SessionRuntime& runtime,
                                                     const SessionSnapshot& requester,
                                                     const ChannelCommandReply& reply,
                                                     const ChannelInviteRequest& request);
// The same for an inviter known by nick and level (a user on a linked server, whose
// replies the caller discards).
[[nodiscard]] ChannelInviteOutcome invite_to_channel(const SessionRuntime& runtime,
                                                     const std::string& inviter, std::uint64_t level,
                                                     const ChannelCommandReply& reply,
                                                     const ChannelInviteRequest& request);

[[nodiscard]] SessionEventHandler run_channel_invite_event;
[[nodiscard]] SessionEventHandler run_forget_invitation_event;
[[nodiscard]] SessionEventHandler run_channel_member_name_event;

} // namespace kestrum

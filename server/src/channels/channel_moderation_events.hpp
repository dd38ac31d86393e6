#pragma once

// The channel operator event (ChannelOperatorMutation: op 10204 and deop 10205)
// and the channel ban event (ChannelBan: 420 list, 422 add, 423 remove, 424
// clear, 8111 ban by address). Both carry their client frame and answer a list of
// frames through channel_command_reply.hpp.
//
// Operators. Below Moderator "permission denied"; a malformed frame "Invalid arguments"
// (a 404), or "wrong number of arguments" through a route; an undecodable channel:
// empty. Every target is described (operator_target_description) and the operator job
// decides per target. With one target, outcome 2, 1 and 7 answer "permission denied",
// "no such channel" and "Cannot assign ops for this channel". Per target: 3 CHANOP3,
// 4 CHANDEOP3, 5 CHANOP3 (op) or CHANDEOP4 (deop), 6 INVALID_OPERATOR_USERNAME (the
// name cut to 64 characters); an applied change tells the operators (CHANOP/CHANDEOP)
// and the target's terminals in the channel (CHANOP2/CHANDEOP2). A failed job writes
// "OPENNAP_CHANNEL_OPERATOR_MUTATION_DEGRADED error=..." and answers nothing.
//
// Bans. A malformed frame "wrong number of arguments"; an undecodable channel: empty;
// the operator view (a Leech or User without operator rights: "permission denied"; no
// such channel: the operation's no-such-channel text). A list answers the bans (421
// entries and a 420 end, or through a route one notice per ban and "."). Add takes the
// target as a nick!address mask (parse_ban_mask), and answers a mask no one could fall
// under (ban_masks_can_match) "Invalid command [<target>]", cut to 64 characters, with
// nothing kept or relayed (a linked server's such ban is dropped); a remove lifts the
// ban as typed, or else the mask the same word would have been added as ("troll" lifts
// "troll!*"); ban by address looks the nick up (local, then the user directory) and bans
// "nick!a.b.c.d", or answers "user <nick> is not online" without an IPv4 address. The
// ban job changes the list; nothing changed
// answers the operation's text; a change tells the operators.
//
// An operator change applied to at least one target, and a ban change, are then relayed
// to the linked servers as the user typed them (channel_command_relay.hpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "channels/registry/channel_registry.hpp"
#include "runtime/session_event_handler.hpp"

namespace kestrum {

struct SessionRuntime;

// What the event knows of one target of an op or deop, read from live data.
struct OperatorTargetDescription {
  std::string name;            // decoded in the session's encoding; empty when undecodable
  bool privileged = false;     // a Moderator or higher (local session or user directory)
  bool reserved = false;       // a reserved name, or a nick that did not decode
  std::uint8_t membership = 2; // 1 a local member, 0 a local non-member, 2 no local session
};

// The target as the operator job takes it. A reserved or privileged target is marked
// do-not-change (its standing is reported, never changed); a target with a local
// session skips the user-name check (its nick passed the login's).
//
//   privileged  reserved  membership   skip_name_check  keep
//   no          no        2            no               no
//   no          no        0 or 1       yes              no
//   yes         -         -            (as above)       yes
//   -           yes       -            (as above)       yes
[[nodiscard]] OperatorEditTarget operator_edit_target(const OperatorTargetDescription& target);

// One target of an op or deop as the live data knows it, the name `raw` decoded in the
// given encoding (the operator job's membership is that of `channel`).
[[nodiscard]] OperatorTargetDescription describe_operator_target(const SessionRuntime& runtime,
                                                                 std::string_view channel,
                                                                 std::string_view raw, bool utf8);

// The changes an operator job applied: for each target whose outcome is Applied, the
// operators' notice (CHANOP/CHANDEOP) and, for a target with a terminal here, the notice
// on its terminals (CHANOP2/CHANDEOP2).
void report_channel_operator_changes(const SessionRuntime& runtime, std::string_view actor,
                                     std::string_view channel,
                                     std::span<const OperatorTargetDescription> targets,
                                     std::span<const OperatorEditOutcome> outcomes, bool deop);

// "nick!a.b.c.d" (the nick ASCII lower-cased) of a user whose IPv4 address is known, a
// local session first, then the user directory; none otherwise.
[[nodiscard]] std::optional<std::string> address_ban_of(const SessionRuntime& runtime,
                                                        std::string_view nick);

[[nodiscard]] SessionEventHandler run_channel_operator_mutation_event;
[[nodiscard]] SessionEventHandler run_channel_ban_event;

} // namespace kestrum

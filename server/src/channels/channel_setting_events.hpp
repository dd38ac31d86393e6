#pragma once

// The channel settings events: ChannelLevel (message 823), ChannelLimit (826),
// ChannelTopic (410) and ChannelMode (10209). Each carries its client
// frame (no decoded message when the frame was malformed) and answers a list of frames;
// the answers are channel_command_reply.hpp's (404 or the route's notice, left out while
// the requester hides errors and has no route).
//
// Level, limit and mode, after the requester's snapshot (gone: RuntimeFailure): below
// Moderator "permission denied"; no arguments "wrong number of arguments"; a channel
// name that does not decode strictly: empty; a registry failure: RuntimeFailure (mode:
// empty); no such channel "no such channel"; below the channel's minimum level
// "permission denied". Then:
//   level  the word through parse_user_level (INVALID_LEVEL otherwise); above the
//          requester's level "permission denied"; the set-level job (a failed job:
//          RuntimeFailure); on a change the members get CHANNEL_LEVEL with the level's
//          display name (a cloaked requester is "Operator" to Leeches and Users).
//   limit  one or more ASCII digits, 2 to 65535 (else "wrong number of arguments"); the
//          current limit answers nothing; on a change the members get
//          CHANNEL_LIMIT_WALLOP.
//   mode   each word decoded strictly (others skipped) and ASCII lower-cased against
//          +p/-p, +m/-m, +t/-t, +r/-r and their long forms; an unknown word answers
//          UNKNOWN_CHANNEL_MODE (never suppressed); a change runs the set-mode job and,
//          when the bits changed, tells the operators the change text. The answer ends
//          with CHANNEL_MODE_SUMMARY of the final modes (not for a Console requester
//          without a route).
// Topic: a member without a topic gets the 410 of the current topic (asked through
// ChanServ too: it is the channel's topic, which the client shows in the channel's own
// window, not a line of the service's); a member sets it
// with operator rights (Channel::has_operator_rights) or while the channel has TOPIC; a
// non-member needs Moderator. A member's change tells the members (410 and
// CHANNEL_TOPIC) and the operators; a non-member's change only sends the 410s.
//
// A change (level, limit, modes or topic) is then relayed to the linked servers as the
// user typed it (channel_command_relay.hpp); a topic change also goes to the guild while
// one runs.

#include <cstdint>
#include <optional>
#include <string_view>

#include "channels/registry/channel_registry.hpp"
#include "runtime/session_event_handler.hpp"

namespace kestrum {

struct SessionRuntime;

// What one mode word does: the bit it sets or clears.
struct ChannelModeWordEffect {
  std::uint64_t bit = 0;
  bool set = false;

  friend bool operator==(const ChannelModeWordEffect&, const ChannelModeWordEffect&) = default;
};
// The effect of a (decoded) mode word, matched ignoring ASCII case; none for a word that
// is no mode word.
[[nodiscard]] std::optional<ChannelModeWordEffect> channel_mode_word_effect(std::string_view word);
// A member limit word: one or more ASCII digits whose value is 2 to 65535.
[[nodiscard]] std::optional<std::uint16_t> parse_channel_member_limit(std::string_view word);

[[nodiscard]] SessionEventHandler run_channel_level_event;
[[nodiscard]] SessionEventHandler run_channel_limit_event;
// Delivers a topic change's member notices (drops reported as channel-membership), then
// hands the channel and its new topic to the guild peers of a channel shared with the
// guild (while a guild runs).
void flush_channel_notifications(const SessionRuntime& runtime, ChannelNotificationBatch batch,
                                 std::string_view channel, std::string_view text);

[[nodiscard]] SessionEventHandler run_channel_topic_event;
[[nodiscard]] SessionEventHandler run_channel_mode_event;

} // namespace kestrum

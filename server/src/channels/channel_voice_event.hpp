#pragma once

// The channel voice event (ChannelVoice: client messages 10211 voice and 10212
// unvoice, and the '>voice' and '>unvoice' commands): lets users speak in a moderated
// channel, or takes that away. Answers a list of frames through
// channel_command_reply.hpp; a requester whose session is gone, or a voice job that
// cannot run, gets no answer (RuntimeFailure).
//
// In order:
//   1. an unvoice by a Leech or User: "permission denied", before anything is looked up
//      (a voice request goes on: the job decides); without a channel and a user: "wrong
//      number of arguments". Both are left out while ERROR is off and there is no route;
//   2. a channel that does not decode: an empty answer;
//   3. each target is resolved in order: its name decoded (or read as UTF-8 with
//      replacement characters), then a local terminal or the user directory gives the
//      name and level; a user online nowhere keeps the name as given and no level;
//   4. the channel list's voice job decides per target. Its error is answered with
//      "no such channel", "permission denied" or, for a channel that is not moderated,
//      "Channel {channel} is not moderated." (voice_error_byte); while ERROR is off
//      nothing is answered, through a route too;
//   5. per target, as far as the job gave outcomes: an applied change is told (below);
//      the others answer "Invalid user name: {username}" (cut to 64 characters),
//      "{username} already can speak in channel {channel}.", "{username} already can't
//      speak in channel {channel}." or "Cannot unvoice {username} - permission denied"
//      (left out while ERROR is off).
//
// The notification of one applied change (one implementation for the voice command and
// for the channel's voice notices):
//   - the members with operator rights in the channel get the channel-wide text (168
//     "{actor} gave {target} permission to speak on this channel.", 169 "{actor} gave
//     ..." naming the linked server for its grant, or 170 "{actor} unvoiced {target} in this
//     channel.") as a "Server" 403 in the channel;
//   - the channel's members on linked servers who hold operator rights there (by their
//     directory level) are sent the same text over their links, one 403 "<channel>
//     Server <text>" each in their link's encoding, the actor as notice_actor_name shows
//     it to their level ("KESTRUM_CHANNEL_VOICE_NOTICE_DEGRADED remote-operator-delivery"
//     for one a link did not take); their servers tell only the target
//     (notify_voice_target), so nobody hears it twice;
//   - the target, when it has a terminal here: a member of the channel gets text 162
//     "Operator {actor} gave you permission to speak on channel {channel}." (163
//     "{actor} gave you ..." naming the linked server for its grant, or 164
//     "You are no longer allowed to speak on channel {channel}.") as a "Server" 403 on the
//     terminals that are in the channel; a non-member gets it as a 404 on every
//     terminal. The actor is named "Operator" when cloaked. A notice no terminal took
//     writes "KESTRUM_CHANNEL_VOICE_NOTICE_DEGRADED target-delivery".
// Notifications never change the answer.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/event_completion.hpp"
#include "runtime/session_event.hpp"
#include "runtime/session_event_handler.hpp"
#include "texts/message_builders.hpp"

namespace kestrum {

struct SessionRuntime;

// The error byte the voice command answers for the voice job's error: 0 processed, 1
// no such channel, 2 permission denied, 3 not moderated. An unknown job error counts as
// permission denied.
[[nodiscard]] std::uint8_t voice_error_byte(std::uint8_t job_error) noexcept;

// One applied voice change, as the notices read it.
struct VoiceChangeNotice {
  std::string channel; // the channel's display name (or the name as requested)
  std::string actor;   // the actor's nick
  bool actor_cloaked = false;
  std::string target; // the target's resolved name
  bool granted = true;
  // A linked server's change: `actor` is that server's shown name, and a grant is told in
  // the server's forms (169 to the operators, 163 to the target), from "Server".
  bool by_server = false;
};

// The change as the channel-wide notice names it.
[[nodiscard]] VoiceChange voice_change_of(const VoiceChangeNotice& change) noexcept;

// Where the voice command reaches server links; the defaults send nothing.
class ChannelVoiceNeighbours {
public:
  virtual ~ChannelVoiceNeighbours() = default;
  // Tells the channel's operators on linked servers of one applied change (above).
  [[nodiscard]] virtual boost::asio::awaitable<void>
  notify_linked_operators_of_voice(const SessionRuntime& runtime,
                                   VoiceChangeNotice change) const;
  // Relays the command (`message_type` 10211 or 10212, its payload as UTF-8) to linked
  // servers with the actor in front (broadcast_channel_text_to_links).
  [[nodiscard]] virtual boost::asio::awaitable<void>
  relay_voice_command(const SessionRuntime& runtime, std::uint16_t message_type,
                      std::string payload, std::string actor) const;
};

// Tells the channel's local operators and the target of one applied change.
void notify_voice_change(const SessionRuntime& runtime, const VoiceChangeNotice& change);
// Tells only the target (its terminals here), as a server does for a voice command one of
// its links relayed: the operating server told the channel's operators itself.
void notify_voice_target(const SessionRuntime& runtime, const VoiceChangeNotice& change);

[[nodiscard]] SessionEventHandler run_channel_voice_event;
[[nodiscard]] boost::asio::awaitable<EventCompletion>
execute_channel_voice_event(const SessionRuntime& runtime, SessionEvent event,
                            const ChannelVoiceNeighbours& neighbours);

} // namespace kestrum

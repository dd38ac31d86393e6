#pragma once

// The channel operator emote (ChannelOperatorEmote; client message 8118:
// channel SP text, the text re-quoted by the decoder) and the channel wallop (ChannelWallop,
// ChannelWallop; 10208: channel SP text). Both send a line to the channel's members with
// operator rights (ChannelRegistry::send_operator_message, the operator emote with the
// emote form set). One execution, in order:
//   1. the acting session's snapshot; a session that is gone (or no registry) ends the
//      event with RuntimeFailure and no answer;
//   2. a frame that does not decode, or an empty channel or text: WRONG_NUMBER_OF_ARGUMENTS;
//   3. the operator say style (the stored "oldOpSay" switch) and the registry operation:
//      no such channel, "no such channel"; not an operator, "permission denied"; no
//      letters, the empty answer; a registry failure, RuntimeFailure and no answer.
//      The refusals go out as notices on the event's route (the channel a '>' word or a
//      raw frame was typed in, the ChanServ command) when it has one, else as 404s, left
//      out while the user hides error messages (ChannelCommandReply);
//   4. delivered: the link relay (type 8118 or 10208), then the empty answer.
// The answer goes on the event's reply of frame blocks.

#include <boost/asio/awaitable.hpp>

#include "channels/channel_text_events.hpp"
#include "runtime/event_completion.hpp"
#include "runtime/session_event.hpp"
#include "runtime/session_event_handler.hpp"

namespace kestrum {

struct SessionRuntime;

class ChannelOperatorTextNeighbours {
public:
  virtual ~ChannelOperatorTextNeighbours() = default;
  // The stored "oldOpSay" switch, read on the blocking-work pool; false when the settings
  // cannot be read.
  [[nodiscard]] virtual boost::asio::awaitable<bool>
  operator_say_style(const SessionRuntime& runtime) const;
  // Relays a delivered operator line to linked servers (broadcast_channel_text_to_links);
  // logs its own failure.
  [[nodiscard]] virtual boost::asio::awaitable<void>
  relay_operator_text_to_links(const SessionRuntime& runtime, ChannelTextLinkRelay relay) const;
};

// Either of the two kinds (by the event's kind).
[[nodiscard]] SessionEventHandler run_channel_operator_text_event;

// The same with the given neighbours.
[[nodiscard]] boost::asio::awaitable<EventCompletion>
execute_channel_operator_text_event(const SessionRuntime& runtime, SessionEvent event,
                                    const ChannelOperatorTextNeighbours& neighbours);

} // namespace kestrum

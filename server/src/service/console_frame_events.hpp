#pragma once

// What the console user makes of a frame delivered to it. The console has no client to
// write to: the channel-related frames become events of the console channel feed, which
// the web console's live views read, and a ping names the user to answer with a pong.
//
// Each frame is the encoded frame as queued in an outbox (a 2-byte little-endian length,
// a 2-byte little-endian type, the payload); anything shorter than its 4-byte header is
// no frame.
//
// console_channel_event, strictly UTF-8 (a field that does not decode: no event):
//   205 "sender text"            private: sender, text (both non-empty; the text is all
//                                after the first space)
//   403 "channel user text"      public: channel, user, text (all three non-empty; the text
//                                keeps its inner spaces)
//   824 "channel user text"      emote: likewise; a text of at least two characters that
//                                starts and ends with a double quote loses both quotes
//   404 "text"                   notice: the text (not empty)
//   406 "channel user rest"      joined: only the first space is needed; channel, user up
//   407 "channel user rest"      parted:  to the next space or the end, and the rest, any
//                                of them may be empty
//   410 "channel topic"          topic: a non-empty channel, the topic after the first space
// Every other type gives no event.
//
// console_ping_request reads a 751 leniently (invalid UTF-8 replaced): the pinger is the
// text before the first space and the further text all after it (present, maybe empty,
// when there is a space); an empty pinger, or another type, gives none.
//
// Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frames/message_type.hpp"
#include "service/console_channel_feed.hpp"

namespace kestrum {

// The frame's type and payload; none when `frame` is shorter than its header.
struct ConsoleFrameView {
  std::uint16_t message_type = 0;
  std::string_view payload;

  [[nodiscard]] bool is(protocol::MessageType type) const noexcept {
    return message_type == protocol::wire(type);
  }
};
[[nodiscard]] std::optional<ConsoleFrameView> read_console_frame(std::string_view frame) noexcept;

[[nodiscard]] std::optional<ConsoleChannelEvent> console_channel_event(std::uint16_t message_type,
                                                                       std::string_view payload);

// Publishes the frame's event on `feed` (dropped when nobody is subscribed); true when the
// frame made an event.
bool publish_console_frame(ConsoleChannelFeed& feed, std::string_view frame);

struct ConsolePingRequest {
  std::string pinger;
  std::optional<std::string> rest;

  friend bool operator==(const ConsolePingRequest&, const ConsolePingRequest&) = default;
};
[[nodiscard]] std::optional<ConsolePingRequest> console_ping_request(std::uint16_t message_type,
                                                                     std::string_view payload);

// The payload of the console's pong to `request.pinger`, as the pong command takes it:
// the pinger, then a space and the further text when the ping had one.
[[nodiscard]] std::string console_pong_command(const ConsolePingRequest& request);

} // namespace kestrum

#pragma once

// Channel commands that name a channel and carry a free argument (820 clear, 10207
// drop) and the channel mode change (10209). Client to server; these split on ASCII
// whitespace (protocol/frames/ascii_words.hpp), not with the payload tokenizer.
//
// Byte grammar (ws = TAB / LF / FF / CR / SP):
//   820, 10207 = *ws channel [ 1*ws argument ]
//       channel  = the first word
//       argument = every byte after the whitespace that follows the channel, trailing
//                  whitespace kept; when it is at least 2 bytes, starts with DQ, ends
//                  with DQ (the payload's last byte) and holds no other DQ, the two
//                  quotes are dropped (so DQ DQ is an empty argument)
//   10209      = *ws channel *( 1*ws mode ) *ws
//
// Results are copied byte strings (they outlive the frame); the caller converts them
// with the session's text encoding. Pure and thread-safe.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct ChannelArgument {
  std::string channel;
  std::string argument; // possibly empty

  friend bool operator==(const ChannelArgument&, const ChannelArgument&) = default;
};

struct ChannelModeChange {
  std::string channel;
  std::vector<std::string> modes; // the words after the channel, in order; possibly none

  friend bool operator==(const ChannelModeChange&, const ChannelModeChange&) = default;
};

// NotThisType unless the frame is of `message_type`; Malformed when the payload holds
// no word.
[[nodiscard]] DecodeOutcome<ChannelArgument> decode_channel_argument(const Frame& frame,
                                                                     std::uint16_t message_type);
// decode_channel_argument for 820 (channel clear) and 10207 (channel drop).
[[nodiscard]] DecodeOutcome<ChannelArgument> decode_channel_clear(const Frame& frame);
[[nodiscard]] DecodeOutcome<ChannelArgument> decode_channel_drop(const Frame& frame);

// NotThisType unless the frame is 10209; Malformed when the payload holds no word.
[[nodiscard]] DecodeOutcome<ChannelModeChange> decode_channel_mode_change(const Frame& frame);

} // namespace kestrum::protocol

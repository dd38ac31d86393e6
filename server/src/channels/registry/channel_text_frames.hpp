#pragma once

// The pieces of channel text that do not need the registry: the byte cut of a member's
// line and the frame one recipient gets of it.
//
// Pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "channels/records/channel_error.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

// The shape of one recipient's frame of a channel line.
enum class ChannelTextFrameKind : std::uint8_t {
  PublicText = 0,        // 403: channel SP sender SP text
  EmoteText = 1,         // 824: channel SP sender SP text (the text keeps its quotes)
  OperatorLine = 2,      // 404: sender " [ops/" channel "]: " text
  OperatorEmoteLine = 3, // 404: channel SP sender SP text
};

// The longest prefix of whole characters of the UTF-8 `text` whose encoding in the
// given code page (UTF-8, or CP932 with "?" for what CP932 cannot hold) is at most
// `byte_limit` bytes; it may be empty. A byte that does not start a valid UTF-8
// sequence counts as one character of one byte.
[[nodiscard]] std::string_view cut_to_encoded_byte_limit(std::string_view text, bool utf8,
                                                         std::size_t byte_limit) noexcept;

// An emote's text (its double quotes included) cut as above, where the limit bounds the
// text between the quotes and a cut line keeps both: members read the words inside them,
// and an emote whose closing quote was cut away reads as a broken line. `storage` holds a
// cut line; an uncut one is `quoted` itself.
[[nodiscard]] std::string_view cut_emote_to_encoded_byte_limit(std::string_view quoted, bool utf8,
                                                               std::size_t byte_limit,
                                                               std::string& storage);

// One recipient's frame. The channel name and the sender label are converted strictly
// (a character the recipient's CP932 cannot hold is Encoding), the text leniently; the
// two 404 lines are built whole and then converted leniently, after the strict checks.
// A payload beyond `frame_limit` is Encoding.
[[nodiscard]] std::expected<protocol::SharedBytes, ChannelError>
encode_channel_text_frame(ChannelTextFrameKind kind, std::string_view channel,
                          std::string_view sender, std::string_view text, bool utf8,
                          std::size_t frame_limit);

} // namespace kestrum

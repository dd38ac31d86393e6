#pragma once

// Text said in a channel: public messages (402 in, 403 out), emotes (824), operator
// emotes (8118) and channel wallops (10208).
//
// Byte grammar:
//   402, 403 in = channel SP text
//       ; split at the first space (no tokenizer): channel = the bytes before it (at
//       ; least one), text = every byte after it, unchanged; the text must hold a byte
//       ; above 0x20 (bytes 0x80 and up count as visible)
//   824, 8118 in = channel [ SP text ]          ; tokens of tokenize_payload
//       ; text = token 1 when there are exactly two tokens,
//       ; payload_tail_after_tokens(payload, 1) when there are more; delivered re-quoted as
//       ; DQ text DQ. 824 allows an empty channel and an empty text (giving DQ DQ);
//       ; 8118 needs a non-empty channel and a non-empty text
//   10208 in    = channel SP text
//       ; channel = token 0 (non-empty); text = payload_tail_after_tokens(payload, 1),
//       ; non-empty, used even with exactly two tokens, so a quoted last field arrives
//       ; without its quotes
//   403, 824 out = channel SP sender SP text    ; all written unchanged
//
// A text decoded from 824 or 8118 already carries its quotes, so relaying it as an 824
// writes channel SP sender SP DQ text DQ.
//
// Decoded fields are views into the frame's payload except the re-quoted text, which
// is a new buffer. Pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

// 402 / 403 and 10208.
struct ChannelText {
  std::string_view channel;
  std::string_view text;

  friend bool operator==(const ChannelText&, const ChannelText&) = default;
};

// 824 / 8118: the text between double quotes, ready to relay.
struct ChannelQuotedText {
  std::string_view channel;
  std::string text; // DQ text DQ

  friend bool operator==(const ChannelQuotedText&, const ChannelQuotedText&) = default;
};

// Whether a line holds rich text: the bytes "{\rtf" anywhere (exact, not folded), which
// channels pass on only while a setting allows it.
[[nodiscard]] constexpr bool carries_rich_text(std::string_view text) noexcept {
  return text.find("{\\rtf") != std::string_view::npos;
}

// Accepts 402 and 403. Malformed when the payload has no space, starts with one, or
// the text after the first space has no visible byte.
[[nodiscard]] DecodeOutcome<ChannelText> decode_channel_line(const Frame& frame);

// The 824 / 8118 reading above for frames of `message_type`; `allow_empty` selects the
// 824 rules (empty channel and text allowed) over the 8118 ones.
[[nodiscard]] DecodeOutcome<ChannelQuotedText>
decode_channel_text(const Frame& frame, std::uint16_t message_type, bool allow_empty);
[[nodiscard]] DecodeOutcome<ChannelQuotedText> decode_emote(const Frame& frame);
[[nodiscard]] DecodeOutcome<ChannelQuotedText> decode_channel_operator_emote(const Frame& frame);

// Malformed when there are fewer than two tokens, token 0 is empty, or there is no
// (or an empty) text.
[[nodiscard]] DecodeOutcome<ChannelText> decode_channel_wallop(const Frame& frame);

// 403 and 824 frames: channel SP sender SP text, fields copied unchanged (already in the
// receiver's text encoding). Fail only as encode_frame fails.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_public_message(std::string_view channel, std::string_view sender, std::string_view text,
                      std::size_t max_payload);
[[nodiscard]] std::expected<SharedBytes, FrameCodecError> encode_emote(std::string_view channel,
                                                                       std::string_view sender,
                                                                       std::string_view text,
                                                                       std::size_t max_payload);

} // namespace kestrum::protocol

/*
 * Cuts channel text to a byte budget measured in the recipient's encoding and builds the frames
 * that carry it. The cutting functions work on UTF-8 input and return views, so no text is
 * converted just to be measured; the encoder does not cut, so a caller that needs a limit applies
 * it beforehand.
 */
#include "channels/registry/channel_text_frames.hpp"

#include <algorithm>
#include <string>

#include "encoding/cp932.hpp"
#include "encoding/utf8.hpp"
#include "protocol/channels/channel_text.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

using protocol::SharedBytes;

// `used` counts bytes in the target encoding while `pos` counts UTF-8 bytes, so a character is
// never split. With a limit of 3, "aあb" is cut to "aあ" for CP932 (1 + 2 bytes), but to "a" for
// UTF-8, where あ needs 3.
std::string_view cut_to_encoded_byte_limit(std::string_view text, bool utf8,
                                           std::size_t byte_limit) noexcept {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const encoding::Utf8Step step = encoding::read_utf8_step(text, pos);
    std::size_t width = step.length;
    if (!utf8 && step.valid && step.code_point >= 0x80) {
      // What CP932 cannot hold becomes "?".
      width = std::max<std::size_t>(encoding::cp932_encoded_length(step.code_point), 1);
    } else if (!utf8) {
      // ASCII, and any invalid sequence whatever its length, is counted as one byte.
      width = 1;
    }
    // `used` never exceeds the limit, so this subtraction cannot wrap, as a sum of the two might.
    if (width > byte_limit - used) {
      break;
    }
    used += width;
    pos += step.length;
  }
  return text.substr(0, pos);
}

// The limit applies to the text between the quotes: with 3, "hello" in quotes becomes "hel" in
// quotes, 5 bytes in all. The result may point into `storage`, which must outlive it, and `quoted`
// must not itself be a view of `storage`.
std::string_view cut_emote_to_encoded_byte_limit(std::string_view quoted, bool utf8,
                                                 std::size_t byte_limit, std::string& storage) {
  // The size check keeps front() off an empty view and stops a lone quote from counting as both
  // ends.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    return cut_to_encoded_byte_limit(quoted, utf8, byte_limit);
  }
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  const std::string_view cut = cut_to_encoded_byte_limit(inner, utf8, byte_limit);
  if (cut.size() == inner.size()) {
    return quoted;
  }
  storage.clear();
  storage.reserve(cut.size() + 2);
  storage += '"';
  storage += cut;
  storage += '"';
  return storage;
}

std::expected<SharedBytes, ChannelError>
encode_channel_text_frame(ChannelTextFrameKind kind, std::string_view channel,
                          std::string_view sender, std::string_view text, bool utf8,
                          std::size_t frame_limit) {
  const auto name = protocol::encode_session_bytes_strict(channel, utf8);
  const auto label = protocol::encode_session_bytes_strict(sender, utf8);
  if (!name || !label) {
    return std::unexpected(ChannelError::Encoding);
  }
  // Starts as an error, so a kind that matches no case ends as Encoding.
  std::expected<SharedBytes, protocol::FrameCodecError> frame =
      std::unexpected(protocol::FrameCodecError{});
  switch (kind) {
  case ChannelTextFrameKind::PublicText:
    frame = protocol::encode_public_message(name->view(), label->view(),
                                            protocol::encode_session_text(utf8, text), frame_limit);
    break;
  case ChannelTextFrameKind::EmoteText:
    frame = protocol::encode_emote(name->view(), label->view(),
                                   protocol::encode_session_text(utf8, text), frame_limit);
    break;
  case ChannelTextFrameKind::OperatorLine:
  case ChannelTextFrameKind::OperatorEmoteLine: {
    std::string line;
    // The operator form adds 9 characters and the emote form 2, so 10 spare bytes cover both.
    line.reserve(sender.size() + channel.size() + text.size() + 10);
    if (kind == ChannelTextFrameKind::OperatorLine) {
      line.append(sender).append(" [ops/").append(channel).append("]: ").append(text);
    } else {
      line.append(channel).append(" ").append(sender).append(" ").append(text);
    }
    frame = protocol::encode_frame(protocol::wire(protocol::MessageType::ErrorMessage),
                                   protocol::encode_session_text(utf8, line), frame_limit);
    break;
  }
  }
  if (!frame) {
    return std::unexpected(ChannelError::Encoding);
  }
  return std::move(*frame);
}

} // namespace kestrum

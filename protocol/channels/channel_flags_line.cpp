/*
 * Reads and writes the one line layout shared by two message types, which the caller picks through
 * `type`. Decoding allocates no field text, while building makes a new payload that the returned
 * frame holds.
 */
#include "protocol/channels/channel_flags_line.hpp"

#include <cassert>
#include <string>

#include <fmt/format.h>

#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

std::optional<ChannelFlagsLine> decode_channel_flags_line(const Frame& frame, MessageType type) {
  if (!frame.is(type)) {
    return std::nullopt;
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 5) {
    return std::nullopt;
  }
  // The tokenizer can return empty tokens, so the count alone does not prove that all five fields
  // are there. Tokens past the fifth are not checked.
  for (std::size_t i = 0; i < 5; ++i) {
    if (tokens[i].start == tokens[i].end) {
      return std::nullopt;
    }
  }
  return ChannelFlagsLine{
      .channel = tokens[0].in(payload),
      .nick = tokens[1].in(payload),
      .number = tokens[2].in(payload),
      .flag_a = tokens[3].in(payload) == "1",
      .flag_b = tokens[4].in(payload) == "1",
  };
}

Frame build_channel_flags_line(MessageType type, std::string_view channel, std::string_view nick,
                               std::int64_t number, bool flag, std::uint8_t digit) {
  assert(digit <= 1 && "the last field of a channel flags line is 0 or 1");
  const fmt::format_int number_text(number);
  std::string payload;
  // 32 covers all but the two names: at most 20 characters of number, two single spaces, the three
  // bytes around the flag and one digit, 26 in all.
  payload.reserve(channel.size() + nick.size() + 32);
  payload += channel;
  payload += ' ';
  payload += nick;
  payload += ' ';
  payload.append(number_text.data(), number_text.size());
  payload += flag ? " 1 " : " 0 ";
  payload += static_cast<char>('0' + digit);
  return Frame{wire(type), SharedBytes::freeze(std::move(payload))};
}

} // namespace kestrum::protocol

#include "protocol/channels/channel_mode.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "protocol/frames/ascii_words.hpp"

namespace kestrum::protocol {

namespace {

// Drops one pair of enclosing quotes: only when the argument is exactly DQ ... DQ with
// no quote in between, so a text with quotes of its own keeps all of them.
std::string_view strip_enclosing_quotes(std::string_view argument) noexcept {
  if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"') {
    const std::string_view inner = argument.substr(1, argument.size() - 2);
    if (inner.find('"') == std::string_view::npos) {
      return inner;
    }
  }
  return argument;
}

// Reads a frame of `message_type` whose payload opens with a channel word: `read_rest`
// builds the message from that word and the payload, read up to just after it.
template <class ReadRest>
auto decode_after_channel(const Frame& frame, std::uint16_t message_type, ReadRest read_rest)
    -> DecodeOutcome<std::invoke_result_t<ReadRest, std::string, std::string_view, std::size_t>> {
  if (frame.message_type != message_type) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  std::size_t pos = 0;
  const auto channel = next_ascii_word(payload, pos);
  if (!channel) {
    return Malformed{};
  }
  return read_rest(std::string(*channel), payload, pos);
}

} // namespace

DecodeOutcome<ChannelArgument> decode_channel_argument(const Frame& frame,
                                                       std::uint16_t message_type) {
  return decode_after_channel(
      frame, message_type, [](std::string channel, std::string_view payload, std::size_t pos) {
        const std::string_view argument = payload.substr(skip_ascii_whitespace(payload, pos));
        return ChannelArgument{std::move(channel), std::string(strip_enclosing_quotes(argument))};
      });
}

DecodeOutcome<ChannelArgument> decode_channel_clear(const Frame& frame) {
  return decode_channel_argument(frame, wire(MessageType::ChannelClear));
}

DecodeOutcome<ChannelArgument> decode_channel_drop(const Frame& frame) {
  return decode_channel_argument(frame, wire(MessageType::ChannelDrop));
}

DecodeOutcome<ChannelModeChange> decode_channel_mode_change(const Frame& frame) {
  return decode_after_channel(frame, wire(MessageType::ChannelModeChange),
                              [](std::string channel, std::string_view payload, std::size_t pos) {
                                ChannelModeChange change{std::move(channel), {}};
                                while (const auto mode = next_ascii_word(payload, pos)) {
                                  change.modes.emplace_back(*mode);
                                }
                                return change;
                              });
}

} // namespace kestrum::protocol

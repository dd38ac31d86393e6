/*
 * Answers whether a command type has to arrive flooded, and turns relayed number text into values.
 * The type check searches a fixed table; the share reader cuts its text into four words and hands
 * each to the signed-number reader. A malformed number becomes the fallback, while a missing word
 * fails the whole read.
 */
#include "linked_commands/linked_channel_words.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string_view>

#include "core/text_trim.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {

using protocol::MessageType;
using protocol::wire;
namespace {

// ChannelVoiceLine and ChannelPublicLine are absent, so the check answers false for them;
// run_linked_channel_role looks at the route itself.
constexpr auto kBroadcastOnly = std::to_array<std::uint16_t>({
    wire(MessageType::ChannelTopic), wire(MessageType::ChannelBanAdd),
    wire(MessageType::ChannelBanRemove), wire(MessageType::ChannelBanClear),
    wire(MessageType::BanAdd), wire(MessageType::BanRemove), wire(MessageType::LinkSpeedChange),
    wire(MessageType::ChannelClear), wire(MessageType::ChannelLevel),
    wire(MessageType::ChannelLimit), wire(MessageType::ChannelKick),
    wire(MessageType::ChannelBanAddress), wire(MessageType::TransferStatusReport),
    wire(MessageType::ChannelCreate), wire(MessageType::TimedBanAdd), wire(MessageType::BanChange),
    wire(MessageType::ChannelOperatorEmote), wire(MessageType::ChannelOp),
    wire(MessageType::ChannelDeop), wire(MessageType::ChannelDrop),
    wire(MessageType::ChannelWallop), wire(MessageType::ChannelModeChange),
    wire(MessageType::ChannelVoice), wire(MessageType::ChannelUnvoice),
});

} // namespace

bool channel_command_needs_broadcast(std::uint16_t type) noexcept {
  return std::ranges::find(kBroadcastOnly, type) != kBroadcastOnly.end();
}

std::int64_t parse_i64_or(std::string_view text, std::int64_t fallback) noexcept {
  // from_chars accepts a minus but no plus, so the plus is stripped here; without the second-sign
  // test "+-5" would read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
      return fallback;
    }
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  // The ptr test refuses trailing text: "12x" parses 12 but stops before the end.
  if (text.empty() || error != std::errc{} || ptr != end || text == "-") {
    return fallback;
  }
  return value;
}

std::optional<std::array<std::int64_t, 4>> read_share_counts(std::string_view text) {
  std::array<std::string_view, 4> words{};
  std::size_t count = 0;
  std::string_view rest = text;
  while (count < words.size()) {
    rest = trim_white_space(rest);
    if (rest.empty()) {
      break;
    }
    // The last word has no white space after it, so npos is clamped to the remaining size.
    const std::size_t end = std::min(rest.find_first_of(" \t\r\n\f\v"), rest.size());
    words[count++] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (count < words.size()) {
    return std::nullopt;
  }
  // By position: "5 x -3 7 9" gives 5, 0, -3, 7.
  constexpr std::array<std::int64_t, 4> kFallbacks{0, 0, -1, -1};
  std::array<std::int64_t, 4> counts{};
  for (std::size_t index = 0; index < counts.size(); ++index) {
    counts[index] = parse_i64_or(words[index], kFallbacks[index]);
  }
  return counts;
}

} // namespace kestrum

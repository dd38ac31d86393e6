#include "protocol/link_user_state.hpp"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"
#include "protocol/message_type.hpp"
#include "protocol/payload_fields.hpp"

namespace kestrum::protocol {

namespace {

constexpr std::int64_t kWideMax = 2147483647;
constexpr std::int64_t kNarrowUnsignedMax = 65535;

void push_signed_field(std::string& payload, std::int64_t value) {
  payload += ' ';
  const fmt::format_int digits(value);
  payload.append(digits.data(), digits.size());
}

} // namespace

std::uint32_t clamp_link_unsigned(std::uint64_t value, bool wide) noexcept {
  const std::uint64_t max = static_cast<std::uint64_t>(wide ? kWideMax : kNarrowUnsignedMax);
  return static_cast<std::uint32_t>(std::min(value, max));
}

std::int32_t clamp_link_integer(std::int64_t value, bool signed_field, bool wide) noexcept {
  std::int64_t low = 0;
  std::int64_t high = wide ? kWideMax : kNarrowUnsignedMax;
  if (signed_field) {
    low = wide ? -kWideMax - 1 : -32768;
    high = wide ? kWideMax : 32767;
  }
  return static_cast<std::int32_t>(std::clamp(value, low, high));
}

std::optional<Frame> encode_link_user_state(std::string_view nick, const LinkUserState& state,
                                            bool wide) {
  if (nick.empty() || nick.find(' ') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string payload;
  // The nick and eight numbers of at most eleven bytes each, with their spaces.
  payload.reserve(nick.size() + 8 * 12);
  payload += nick;
  push_decimal_field(payload, clamp_link_unsigned(state.first_figure, wide));
  push_decimal_field(payload, clamp_link_unsigned(state.second_figure, wide));
  for (const std::int64_t counter : state.counters) {
    push_signed_field(payload, clamp_link_integer(counter, true, wide));
  }
  push_decimal_field(payload, state.speed_class);
  push_decimal_field(payload, clamp_link_unsigned(state.third_figure, wide));
  return Frame{wire(MessageType::LinkUserState), SharedBytes::freeze(std::move(payload))};
}

std::optional<DecodedLinkUserState> decode_link_user_state(const Frame& frame) {
  if (!frame.is(MessageType::LinkUserState)) {
    return std::nullopt;
  }
  constexpr std::size_t kWords = 9;
  std::array<std::string_view, kWords> words;
  std::size_t count = 0;
  std::string_view rest = frame.payload.view();
  while (count < kWords) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    words[count++] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (count < kWords) {
    return std::nullopt;
  }

  DecodedLinkUserState state;
  state.nick = std::string(words[0]);
  state.first_figure = parse_int32(words[1]);
  state.second_figure = parse_int32(words[2]);
  for (std::size_t i = 0; i < state.counters.size(); ++i) {
    state.counters[i] = parse_int32(words[3 + i]);
  }
  state.speed_class = link_speed_from_word(words[7]);
  if (const auto third = parse_int32(words[8])) {
    state.third_figure = std::max(*third, 0);
  }
  return state;
}

std::uint8_t link_speed_from_word(std::string_view word) noexcept {
  const bool all_digits = !word.empty() && std::all_of(word.begin(), word.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; });
  if (all_digits) {
    const auto value = parse_int32(word);
    return value ? static_cast<std::uint8_t>(static_cast<std::uint32_t>(*value) & 0xFF) : 0;
  }
  if (word.size() <= 1) {
    return 0;
  }
  // Later markers win: "128K" holds "28" as well as "128" and must read as 128.
  struct Marker {
    std::string_view text;
    std::uint8_t speed_class;
  };
  static constexpr std::array<Marker, 10> kMarkers = {{
      {"14", 1},
      {"28", 2},
      {"33", 3},
      {"56", 4},
      {"64", 5},
      {"128", 6},
      {"cable", 7},
      {"dsl", 8},
      {"t1", 9},
      {"t3", 10},
  }};
  const std::string lowered = encoding::ascii_lowercase(word);
  std::uint8_t speed_class = 0;
  for (const Marker& marker : kMarkers) {
    if (lowered.find(marker.text) != std::string::npos) {
      speed_class = marker.speed_class;
    }
  }
  return speed_class;
}

} // namespace kestrum::protocol

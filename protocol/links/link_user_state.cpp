#include "protocol/links/link_user_state.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"
#include "encoding/space_words.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "encoding/utf8.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"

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

namespace {

// The eight numbers after the nick, each after one space, with the width of the peer.
void append_state_figures(std::string& payload, const LinkUserState& state, bool wide) {
  push_decimal_field(payload, clamp_link_unsigned(state.first_figure, wide));
  push_decimal_field(payload, clamp_link_unsigned(state.second_figure, wide));
  for (const std::int64_t counter : state.counters) {
    push_signed_field(payload, clamp_link_integer(counter, true, wide));
  }
  push_decimal_field(payload, state.speed_class);
  push_decimal_field(payload, clamp_link_unsigned(state.third_figure, wide));
}

// The nick and eight numbers of at most eleven bytes each, with their spaces.
constexpr std::size_t kStateFiguresRoom = 8 * 12;

bool is_plain_nick(std::string_view nick) noexcept {
  return !nick.empty() && nick.find(' ') == std::string_view::npos;
}

// Whether `bytes` read in the link's text encoding.
bool decodes_as_link_text(bool utf8, std::string_view bytes) {
  return utf8 ? encoding::is_valid_utf8(bytes) : decode_session_text(false, bytes).has_value();
}

} // namespace

void append_extension_figures(std::string& payload, const ExtensionFigures& figures) {
  const auto append_group = [&payload](const std::array<std::uint64_t, 4>& group) {
    for (const std::uint64_t value : group) {
      payload += ' ';
      const fmt::format_int digits(value);
      payload.append(digits.data(), digits.size());
    }
  };
  append_group(figures.primary);
  if (figures.secondary) {
    append_group(*figures.secondary);
  }
}

std::optional<ExtensionFigures> parse_extension_figures(std::span<const std::string> texts) {
  constexpr std::size_t kGroup = 4;
  constexpr std::uint64_t kAny = std::numeric_limits<std::uint64_t>::max();
  const auto read_group = [&](std::size_t first) -> std::optional<std::array<std::uint64_t, 4>> {
    std::array<std::uint64_t, kGroup> group{};
    for (std::size_t i = 0; i < kGroup; ++i) {
      const auto value = encoding::parse_unsigned_decimal(texts[first + i], kAny);
      if (!value) {
        return std::nullopt;
      }
      group[i] = *value;
    }
    return group;
  };
  if (texts.size() < kGroup) {
    return std::nullopt;
  }
  const auto primary = read_group(0);
  if (!primary) {
    return std::nullopt;
  }
  ExtensionFigures figures{*primary, std::nullopt};
  if (texts.size() >= 2 * kGroup) {
    figures.secondary = read_group(kGroup);
  }
  return figures;
}

std::optional<Frame> build_link_message_8017(std::string_view nick, const LinkUserState& state,
                                             const std::optional<ExtensionFigures>& figures,
                                             LinkDialect dialect) {
  if (!is_plain_nick(nick)) {
    return std::nullopt;
  }
  std::string payload;
  // The marker and eight 64-bit figures come to at most 13 + 8 * 21 bytes.
  payload.reserve(nick.size() + kStateFiguresRoom + 13 + 8 * 21);
  payload += nick;
  append_state_figures(payload, state, link_dialect_is_wide(dialect));
  if (dialect == LinkDialect::Kestrum && figures) {
    payload += ' ';
    payload += kLinkExtensionMarker;
    append_extension_figures(payload, *figures);
  }
  return Frame{wire(MessageType::LinkUserState), SharedBytes::freeze(std::move(payload))};
}

std::optional<Frame> encode_user_state_update(std::string_view name, const LinkUserState& state,
                                              bool console, std::int64_t tail,
                                              std::optional<std::int64_t> extra,
                                              LinkDialect dialect) {
  const bool kestrum = dialect == LinkDialect::Kestrum && extra;
  const bool vantrel = dialect == LinkDialect::Vantrel && !extra;
  if ((!kestrum && !vantrel) || !encoding::is_valid_utf8(name)) {
    return std::nullopt;
  }
  std::string payload;
  payload.reserve(name.size() + 2 + kStateFiguresRoom + 2 * 21 + 12);
  if (!append_link_text_field(payload, name)) {
    return std::nullopt;
  }
  append_state_figures(payload, state, link_dialect_is_wide(dialect));
  push_signed_field(payload, tail);
  if (kestrum) {
    push_signed_field(payload, *extra);
  } else {
    payload += console ? " 1 0 0 \"\" 0" : " 0 0 0 0 0";
  }
  return Frame{wire(MessageType::LinkUserState), SharedBytes::freeze(std::move(payload))};
}

std::optional<UserStateTail> decode_user_state_tail(const Frame& frame, bool utf8,
                                                    LinkDialect dialect) {
  if (!frame.is(MessageType::LinkUserState)) {
    return std::nullopt;
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  constexpr std::size_t kTailField = 9;
  constexpr std::size_t kKestrumFields = 11;
  if (tokens.size() <= kTailField) {
    return std::nullopt;
  }
  for (const TokenRange& token : tokens) {
    if (!decodes_as_link_text(utf8, token.in(payload))) {
      return std::nullopt;
    }
  }
  constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
  const auto tail = parse_signed_decimal(tokens[kTailField].in(payload), kI32Min, kI32Max);
  if (!tail) {
    return std::nullopt;
  }
  UserStateTail decoded;
  decoded.tail = static_cast<std::int32_t>(*tail);
  if (dialect == LinkDialect::Kestrum && tokens.size() == kKestrumFields) {
    decoded.extra = parse_signed_decimal(tokens[kKestrumFields - 1].in(payload),
                                         std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max());
    if (!decoded.extra) {
      return std::nullopt;
    }
  }
  auto name = decode_session_text(utf8, tokens[0].in(payload));
  if (!name) {
    return std::nullopt;
  }
  decoded.name = std::move(*name);
  return decoded;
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
    const std::string_view word = encoding::first_word(rest);
    words[count++] = word;
    rest.remove_prefix(word.size());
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

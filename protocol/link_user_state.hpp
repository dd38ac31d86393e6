#pragma once

// The link user state message 8017 (a user's state as published to a linked server) and
// the two clamps that fit a number into the width of a link field.
//
// Byte grammar (SP is one space byte 0x20):
//
//   8017 out = nick SP first SP second SP c1 SP c2 SP c3 SP c4 SP speed SP third
//        nick          = one or more bytes, no space
//        first, second, third = unsigned decimal, clamped by clamp_link_unsigned
//        c1 .. c4      = signed decimal ("-" for negatives), clamped by
//                        clamp_link_integer as signed fields
//        speed         = the link speed class, decimal 0..255
//   8017 in  = words separated by runs of spaces (leading and trailing spaces too);
//              the first nine words are read, later ones are ignored
//        numbers       = read by parse_int32 (sign, decimal or hexadecimal); a word that
//                        does not read leaves its field absent but the message stands
//        speed         = a number (its low eight bits) or a word such as "56k" or "DSL"
//                        (link_speed_from_word)
//        third         = a negative value reads as 0
//
// Field widths depend on the peer: narrow peers take 16-bit fields, wide peers 32-bit
// ones. The widest unsigned value written is 2147483647, never 4294967295.
//
// Pure and thread-safe; the decoder copies the nick and keeps no view of the frame.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frame.hpp"

namespace kestrum::protocol {

// `value` limited to 0..2147483647 when `wide`, to 0..65535 when narrow.
[[nodiscard]] std::uint32_t clamp_link_unsigned(std::uint64_t value, bool wide) noexcept;

// `value` limited to the range of a link field:
//   unsigned narrow 0..65535, unsigned wide 0..2147483647,
//   signed narrow -32768..32767, signed wide -2147483648..2147483647.
[[nodiscard]] std::int32_t clamp_link_integer(std::int64_t value, bool signed_field,
                                              bool wide) noexcept;

// The numbers a publisher writes after the nick, at full width; the encoder clamps
// them. What the figures and counters mean is the publisher's business.
struct LinkUserState {
  std::uint64_t first_figure = 0;
  std::uint64_t second_figure = 0;
  std::array<std::int64_t, 4> counters{};
  std::uint8_t speed_class = 0;
  std::uint64_t third_figure = 0;

  friend bool operator==(const LinkUserState&, const LinkUserState&) = default;
};

// A received 8017. Each number is absent when its word did not read.
struct DecodedLinkUserState {
  std::string nick;
  std::optional<std::int32_t> first_figure;
  std::optional<std::int32_t> second_figure;
  std::array<std::optional<std::int32_t>, 4> counters{};
  std::uint8_t speed_class = 0;
  std::optional<std::int32_t> third_figure; // never negative

  friend bool operator==(const DecodedLinkUserState&, const DecodedLinkUserState&) = default;
};

// The 8017 frame for a peer of the given width (for the caller to encode); none when
// the nick is empty or holds a space.
[[nodiscard]] std::optional<Frame> encode_link_user_state(std::string_view nick,
                                                          const LinkUserState& state, bool wide);

// None for another type or a payload of fewer than nine words.
[[nodiscard]] std::optional<DecodedLinkUserState> decode_link_user_state(const Frame& frame);

// The link speed class of a word as other servers write it: a number gives its low
// eight bits (0 when it does not read as a 32-bit number); a word is matched, ignoring
// ASCII case, against "14", "28", "33", "56", "64", "128", "cable", "dsl", "t1" and
// "t3" in that order, the last match giving 1 to 10; a one-byte word or one that
// matches nothing gives 0.
[[nodiscard]] std::uint8_t link_speed_from_word(std::string_view word) noexcept;

} // namespace kestrum::protocol

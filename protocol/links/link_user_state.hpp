#pragma once

// The link user state message 8017 (a user's state as published to a linked server) and
// the two clamps that fit a number into the width of a link field.
//
// Byte grammar (SP is one space byte 0x20):
//
//   8017 out = nick SP figures [ SP "kestrum-ext1" SP extension ]     figures form
//            / name SP figures SP tail                                 tail form
//        figures       = first SP second SP c1 SP c2 SP c3 SP c4 SP speed SP third
//        nick          = one or more bytes, no space, written as given
//        name          = a text field (payload_fields.hpp, link_text_form): in double
//                        quotes when it holds a space or opens with one, two double
//                        quotes when it is empty or only white space
//        first, second, third = unsigned decimal, clamped by clamp_link_unsigned
//        c1 .. c4      = signed decimal ("-" for negatives), clamped by
//                        clamp_link_integer as signed fields
//        speed         = the link speed class, decimal 0..255
//        extension     = four unsigned 64-bit decimals, or eight (ExtensionFigures);
//                        only to Kestrum links, only when the publisher has figures
//        tail          = Kestrum: tail SP extra (signed decimals);
//                        Vantrel: tail SP filler, the filler being "1 0 0 \"\" 0" for
//                        a Console-level user and "0 0 0 0 0" for any other
//   8017 in  = words separated by runs of spaces (leading and trailing spaces too);
//              the first nine words are read, later ones are ignored
//        numbers       = read by parse_int32 (sign, decimal or hexadecimal); a word that
//                        does not read leaves its field absent but the message stands
//        speed         = a number (its low eight bits) or a word such as "56k" or "DSL"
//                        (link_speed_from_word)
//        third         = a negative value reads as 0
//   tail form in = the payload tokenizer's fields, every one decoded in the link's text
//              encoding; field 10 a signed decimal of 32 bits, and on a Kestrum link a
//              message of exactly eleven fields also gives field 11 as a signed 64-bit
//              decimal (the extra value)
//
// Field widths depend on the peer: narrow peers (even dialects) take 16-bit fields,
// wide peers (odd dialects) 32-bit ones. The widest unsigned value written is
// 2147483647, never 4294967295.
//
// Pure and thread-safe; the decoders copy the texts and keep no view of the frame.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/links/link_dialect.hpp"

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

// None for another type or a payload of fewer than nine words.
[[nodiscard]] std::optional<DecodedLinkUserState> decode_link_user_state(const Frame& frame);

// The figures a Kestrum link adds after "kestrum-ext1": four primary values and,
// optionally, four secondary ones. What they count is the publisher's business.
struct ExtensionFigures {
  std::array<std::uint64_t, 4> primary{};
  std::optional<std::array<std::uint64_t, 4>> secondary;

  friend bool operator==(const ExtensionFigures&, const ExtensionFigures&) = default;
};

// The marker field in front of the fields that only Kestrum links carry.
inline constexpr std::string_view kLinkExtensionMarker = "kestrum-ext1";

// Appends the figures to `payload`: each value in plain decimal after one space.
void append_extension_figures(std::string& payload, const ExtensionFigures& figures);

// The figures read from `texts` (the fields that remain where figures stand): none when
// fewer than four texts are given or one of the first four is not an unsigned 64-bit
// decimal (an optional "+", digits); the secondary values only when at least eight
// texts are given and texts 5 to 8 all read, else the primary values stand alone.
// Texts after the eighth are ignored.
[[nodiscard]] std::optional<ExtensionFigures>
parse_extension_figures(std::span<const std::string> texts);

// The figures form of 8017 for a link of `dialect` (for the caller to encode): the nick
// and the figures with the dialect's width, then, on a Kestrum link and when `figures` are given,
// "kestrum-ext1" and the figures. None when the nick is empty or holds a space.
[[nodiscard]] std::optional<Frame> build_link_message_8017(std::string_view nick,
                                                           const LinkUserState& state,
                                                           const std::optional<ExtensionFigures>& figures,
                                                           LinkDialect dialect);

// The tail form of 8017: the name as a text field, the figures with the dialect's width
// and the dialect's tail (grammar above). Built only for a Kestrum link with an extra
// value and for a Vantrel link without one; any other combination, and a name that is
// not valid UTF-8 or cannot be written as a text field, builds nothing. `console`
// chooses the Vantrel filler.
[[nodiscard]] std::optional<Frame> encode_user_state_update(std::string_view name,
                                                            const LinkUserState& state,
                                                            bool console, std::int64_t tail,
                                                            std::optional<std::int64_t> extra,
                                                            LinkDialect dialect);

// A received tail form.
struct UserStateTail {
  std::string name;
  std::int32_t tail = 0;
  std::optional<std::int64_t> extra; // only from a Kestrum link

  friend bool operator==(const UserStateTail&, const UserStateTail&) = default;
};

// None for another type, a field that does not decode in the link's encoding (`utf8`),
// a missing or unreadable field 10, or (Kestrum, exactly eleven fields) an unreadable
// field 11. Fields 2 to 9 are not read, so a figures form with its extension (field 10
// "kestrum-ext1") or without (no field 10) is refused.
[[nodiscard]] std::optional<UserStateTail> decode_user_state_tail(const Frame& frame, bool utf8,
                                                                  LinkDialect dialect);

// The link speed class of a word as other servers write it: a number gives its low
// eight bits (0 when it does not read as a 32-bit number); a word is matched, ignoring
// ASCII case, against "14", "28", "33", "56", "64", "128", "cable", "dsl", "t1" and
// "t3" in that order, the last match giving 1 to 10; a one-byte word or one that
// matches nothing gives 0.
[[nodiscard]] std::uint8_t link_speed_from_word(std::string_view word) noexcept;

} // namespace kestrum::protocol

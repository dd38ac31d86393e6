#pragma once

// CP932 text conversion: the Shift_JIS decoder and encoder of the WHATWG Encoding
// Standard (single-byte ASCII and half-width katakana, JIS X 0208 with the NEC and
// IBM extension rows, and the user-defined area). No other code page is involved and
// no byte-order mark is handled.
//
// Byte grammar read by the decoder (everything else is an error):
//   00..7F, 80            one byte, the same code point (80 is U+0080)
//   A1..DF                one byte, half-width katakana U+FF61..U+FF9F
//   L T                   L in 81..9F or E0..FC, T in 40..7E or 80..FC:
//                         F0..F9 leads are the user-defined area U+E000..U+E757;
//                         other pairs map through the jis0208 index, and a pair the
//                         index does not map is an error
// A lead byte whose next byte is not a mapped trail is an error; when that next byte
// is ASCII it is then read again as a character of its own (so a lossy decode of
// 82 31 is U+FFFD "1"). A lead byte at the end of input is an error.
//
// The encoder writes the inverse: ASCII and U+0080 as one byte, U+00A5 as 5C, U+203E
// as 7E, U+FF61..U+FF9F as A1..DF, U+2212 as the pair of U+FF0D, and everything else
// as the first pair of the jis0208 index
// outside the NEC-selected IBM rows (ED/EE), so those characters are written at their
// IBM positions (FA..FC). Decoding then encoding therefore does not always give the
// same bytes back, and U+00A5 / U+203E come back as U+005C / U+007E. The
// user-defined area is one-way: its private-use characters have no encoded form.
//
// Every function is pure and thread-safe; results are newly owned strings. Internal
// text is always UTF-8 in a std::string; CP932 bytes are held in a std::string too.
// The strict forms fail with a Cp932Error and never return partial output; the lossy
// forms never fail.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrum::encoding {

enum class Cp932Error : std::uint8_t {
  InvalidCp932,         // strict decode met a malformed or unmapped sequence
  UnrepresentableCp932, // strict encode met a character with no CP932 form
  InputTooLarge,        // strict encode: the worst-case output size overflows
};

// Fixed display text, e.g. "input is not valid CP932".
[[nodiscard]] std::string_view error_text(Cp932Error error) noexcept;
// Debug form: the variant name, e.g. "InvalidCp932".
[[nodiscard]] std::string_view error_debug(Cp932Error error) noexcept;

// Fatal-mode decode: the first error gives InvalidCp932.
[[nodiscard]] std::expected<std::string, Cp932Error> decode_cp932(std::string_view bytes);
// Replacement-mode decode: each error becomes one U+FFFD, as the standard prescribes.
// The result is always valid UTF-8.
[[nodiscard]] std::string decode_cp932_lossy(std::string_view bytes);
// Strict encode of UTF-8 text. Allocates once, at the worst-case bound (length + 1).
// The input should be valid UTF-8 (internal text always is); an ill-formed sequence
// has no CP932 form and gives UnrepresentableCp932 like any unmappable character.
[[nodiscard]] std::expected<std::string, Cp932Error> encode_cp932(std::string_view text);
// Encode writing one "?" per Unicode scalar value that CP932 cannot hold (so one per
// character outside the Basic Multilingual Plane too), and one "?" per maximal
// ill-formed UTF-8 subsequence should the input not be valid UTF-8. The output is
// never longer than the input.
[[nodiscard]] std::string encode_cp932_lossy(std::string_view text);

// True when the strict encoder can write `code_point` (used by the share keyword rules).
// False for surrogates and values above U+10FFFF.
[[nodiscard]] bool cp932_can_encode(char32_t code_point) noexcept;
// The bytes the encoder writes for `code_point`: 1 or 2, or 0 when CP932 cannot hold it
// (the lossy encoder then writes one "?").
[[nodiscard]] std::size_t cp932_encoded_length(char32_t code_point) noexcept;

} // namespace kestrum::encoding

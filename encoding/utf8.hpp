#pragma once

// UTF-8 helpers shared by the text codecs and the protocol library. Pure and
// thread-safe; no function keeps state between calls.
//
// Well-formed UTF-8, as read here:
//   00..7F
//   C2..DF 80..BF
//   E0 A0..BF 80..BF | E1..EC 80..BF 80..BF | ED 80..9F 80..BF | EE..EF 80..BF 80..BF
//   F0 90..BF 80..BF 80..BF | F1..F3 80..BF 80..BF 80..BF | F4 80..8F 80..BF 80..BF
// so no overlong forms, no surrogates (U+D800..U+DFFF) and nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::encoding {

// True when `bytes` is well-formed UTF-8 (the empty string is).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes with one U+FFFD for each maximal invalid subsequence (the WHATWG / Unicode
// "substitution of maximal subparts" rule): a byte that cannot start a sequence, or the
// longest prefix of a sequence that cannot be completed, becomes one U+FFFD, and the
// byte that broke the sequence is read again. Valid input comes back unchanged.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// Reads the scalar value at `pos` of valid UTF-8 text and advances `pos` past it;
// none at the end of the text or on an ill-formed sequence (pos is then unchanged).
[[nodiscard]] std::optional<char32_t> next_code_point(std::string_view text,
                                                      std::size_t& pos) noexcept;

// Appends the UTF-8 form of a scalar value. A value that is not a scalar value (a
// surrogate or anything above U+10FFFF) is written as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// Whether `code_point` is a control character: C0 (below U+0020), DEL or C1 (U+0080 to
// U+009F), the characters a name, a log field or a stored text must not hold.
[[nodiscard]] constexpr bool is_control_code_point(char32_t code_point) noexcept {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// Whether `bytes` holds a control character as UTF-8 writes one: a byte below 0x20, 0x7F,
// or C2 80..C2 9F (U+0080..U+009F). Read byte by byte, so a text that is not well-formed
// is answered too: no byte of an ill-formed stretch counts, as no lead byte C2 followed by
// 80..9F can be part of another character. For well-formed text this is whether any
// character is_control_code_point.
[[nodiscard]] bool has_control_character(std::string_view bytes) noexcept;

// Whether `bytes` is well-formed UTF-8 holding no control character (the empty text is):
// what a name, a reason or a stored text must be to be shown and typed back.
[[nodiscard]] bool is_printable_utf8(std::string_view bytes) noexcept;

// `bytes` with each control character of has_control_character replaced by one space;
// every other byte, ill-formed ones included, is kept.
[[nodiscard]] std::string control_characters_as_spaces(std::string_view bytes);

// Number of ASCII bytes (00..7F) from `pos` up to the first other byte or the end;
// the text codecs use it to copy plain runs in bulk. `pos` may equal bytes.size().
[[nodiscard]] std::size_t ascii_run_length(std::string_view bytes, std::size_t pos) noexcept;

// Whether every byte of `bytes` is ASCII (the empty text is): such text is the same in
// UTF-8 and CP932, so it is written unchanged whatever the recipient's encoding.
[[nodiscard]] inline bool is_ascii_text(std::string_view bytes) noexcept {
  return ascii_run_length(bytes, 0) == bytes.size();
}

// One step of the UTF-8 reader, for codecs that walk text themselves.
//   valid:  `code_point` is the scalar value and `length` (1..4) its byte count.
//   !valid: `length` (1..3) is the byte count of the maximal invalid subsequence that
//           starts there, the stretch a lossy reader replaces with one U+FFFD;
//           `code_point` is U+FFFD.
struct Utf8Step {
  char32_t code_point;
  std::uint8_t length;
  bool valid;
};

// Reads the sequence at bytes[pos]; `pos` must be below bytes.size().
[[nodiscard]] inline Utf8Step read_utf8_step(std::string_view bytes, std::size_t pos) noexcept {
  constexpr Utf8Step kInvalid1{U'\uFFFD', 1, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t needed = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  char32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) {
      lower = 0xA0; // shorter forms are overlong
    } else if (lead == 0xED) {
      upper = 0x9F; // ED A0..BF would be a surrogate
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    code_point = lead & 0x07u;
    if (lead == 0xF0) {
      lower = 0x90; // overlong
    } else if (lead == 0xF4) {
      upper = 0x8F; // above U+10FFFF
    }
  } else {
    return kInvalid1;
  }
  std::size_t length = 1;
  for (; length <= needed; ++length) {
    if (pos + length >= bytes.size()) {
      return {U'\uFFFD', static_cast<std::uint8_t>(length), false};
    }
    const unsigned char next = byte(pos + length);
    if (next < lower || next > upper) {
      return {U'\uFFFD', static_cast<std::uint8_t>(length), false};
    }
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  return {code_point, static_cast<std::uint8_t>(length), true};
}

} // namespace kestrum::encoding

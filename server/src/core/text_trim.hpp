#pragma once

// Trimming and cutting UTF-8 text by characters (Unicode scalar values).
//
// White space is the Unicode White_Space property: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Every
// function answers a view into its argument and is pure and thread-safe. The text
// should be valid UTF-8; a byte that does not start a valid sequence counts as one
// character that is not white space, so nothing here ever reads past the text.

#include <cstddef>
#include <string_view>

namespace kestrum {

[[nodiscard]] bool is_unicode_white_space(char32_t code_point) noexcept;

// `text` without the white space at its start and end.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// `text` without the white space at its end.
[[nodiscard]] std::string_view trim_end_white_space(std::string_view text) noexcept;

// The first `max_chars` characters of `text` (all of it when it is shorter).
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) noexcept;

// The number of characters of `text`.
[[nodiscard]] std::size_t utf8_char_count(std::string_view text) noexcept;

} // namespace kestrum

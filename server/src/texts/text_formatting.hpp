#pragma once

// Small formatting routines for protocol texts: plain and grouped digits, the quoting of a word
// sent inside a space-separated payload, and durations in the protocol language.
//
// Pure functions; results are newly owned; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// 1234567 -> "1234567": plain decimal digits.
[[nodiscard]] std::string format_decimal(std::uint64_t value);
// 1234567 -> "1.234.567"; 999 -> "999"; 0 -> "0".
[[nodiscard]] std::string format_with_thousands_separators(std::uint64_t value);
// 1234567 -> "1,234,567".
[[nodiscard]] std::string format_with_thousands_commas(std::uint64_t value);

// A word for a space-separated payload: "\"\"" for an empty or all-white-space text,
// the text in double quotes when it holds a space (U+0020; tabs and other white space
// do not count), else the text unchanged. Quotes inside are not escaped.
[[nodiscard]] std::string quote_protocol_word(std::string_view text);

// `seconds` as days, hours, minutes and seconds in `language` (plain decimals): the
// days form from one day on, the hours form from one hour on, else the minutes form.
[[nodiscard]] std::string format_duration(ProtocolLanguage language, std::uint64_t seconds);

} // namespace kestrum

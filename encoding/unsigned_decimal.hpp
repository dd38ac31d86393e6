#pragma once

// Reading an unsigned decimal number typed by a person or stored as text: one optional
// leading "+", then ASCII digits only (leading zeros allowed), with a value that does
// not pass a given maximum. Used by the configuration variables and the stored redirect
// port list; the digits alone by the line formats that allow no sign. Pure and
// thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum::encoding {

// The value of `text`, or none for an empty text, a lone "+", a "-" or any other
// character (white space included: callers trim first), or a value above `max`.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                                                  std::uint64_t max) noexcept;

// The same without the "+": one or more ASCII digits only.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal_digits(std::string_view text,
                                                                std::uint64_t max) noexcept;

} // namespace kestrum::encoding

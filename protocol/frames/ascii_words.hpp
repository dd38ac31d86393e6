#pragma once

// Words of the payloads that split on ASCII whitespace instead of using the payload
// tokenizer (the channel mode, channel ban and voice-grant commands).
//
// Grammar:
//   payload = *ws [ word *( 1*ws word ) ] *ws
//   ws      = TAB / LF / FF / CR / SP        ; exactly these five bytes
//   word    = 1*( any byte but ws )          ; double quotes and other control bytes
//                                            ; are ordinary word bytes
//
// Runs of whitespace count as one separator, so no word is ever empty. Views returned
// point into the caller's text. Pure and allocation-free.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrum::protocol {

// True for the five separator bytes above (vertical tab is not one of them).
[[nodiscard]] constexpr bool is_ascii_whitespace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The first position at or after `pos` that holds no whitespace; text.size() when only
// whitespace remains.
[[nodiscard]] std::size_t skip_ascii_whitespace(std::string_view text, std::size_t pos) noexcept;

// The next word at or after `pos` (leading whitespace skipped); `pos` moves just past
// it. None, with `pos` at the end, when only whitespace remains.
[[nodiscard]] std::optional<std::string_view> next_ascii_word(std::string_view text,
                                                              std::size_t& pos) noexcept;

} // namespace kestrum::protocol

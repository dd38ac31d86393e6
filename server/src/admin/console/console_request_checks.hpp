#pragma once

// What the web console accepts before it acts as the console user. A refused value is
// answered 400 with an empty body and nothing runs.
//
//   channel name  1 to 256 bytes of UTF-8, not blank after trimming white space, no
//                 space U+0020, no control character (below U+0020, U+007F to U+009F).
//                 Other white space inside (U+3000) passes: the channel registry has the
//                 last word on a name (it takes 1 to 32 bytes).
//   target name   1 to 256 bytes of UTF-8, no white space of any kind, no control
//                 character, no double quote (the protocol's field quoting).
//   speak text    not blank after trimming, at most 4096 bytes; line breaks allowed.
//   message text  the same, but no line feed or carriage return: a private message is
//                 one line.
//
// White space is the Unicode White_Space property (core/text_trim.hpp). Pure.

#include <cstddef>
#include <string_view>

namespace kestrum {

inline constexpr std::size_t kConsoleNameMaxBytes = 256;
inline constexpr std::size_t kConsoleTextMaxBytes = 4096;

[[nodiscard]] bool is_valid_console_channel_name(std::string_view name) noexcept;
[[nodiscard]] bool is_valid_console_target(std::string_view name) noexcept;
[[nodiscard]] bool is_valid_console_speech(std::string_view text) noexcept;
[[nodiscard]] bool is_valid_console_message(std::string_view text) noexcept;

} // namespace kestrum

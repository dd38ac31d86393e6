#pragma once

// Session text: every payload text is CP932 or UTF-8, chosen per session by one flag
// (set = UTF-8, clear = CP932) that the session owns and passes to each call.
//
// The strict forms refuse text that does not convert; the lossy forms always succeed
// (U+FFFD on decode, "?" per unrepresentable character on encode). All functions are
// pure and thread-safe and return newly owned results. The two *_bytes forms return a
// SharedBytes so an encoder can hand the result to a Frame payload without a copy.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/cp932.hpp"
#include "protocol/shared_bytes.hpp"

namespace kestrum::protocol {

using encoding::Cp932Error;

// Strict decode: none when the bytes are not valid in the session's encoding.
[[nodiscard]] std::optional<std::string> decode_session_text(bool utf8, std::string_view bytes);
// Lossy decode: U+FFFD for each maximal invalid subsequence (UTF-8) or decoder error (CP932).
[[nodiscard]] std::string decode_session_text_lossy(bool utf8, std::string_view bytes);
// Strict encode: the UTF-8 side copies; the CP932 side fails on an unrepresentable character.
[[nodiscard]] std::expected<std::string, Cp932Error> encode_session_text_strict(bool utf8,
                                                                               std::string_view text);
// Lossy encode: never fails.
[[nodiscard]] std::string encode_session_text(bool utf8, std::string_view text);
[[nodiscard]] SharedBytes encode_session_bytes(std::string_view text, bool utf8);
[[nodiscard]] std::expected<SharedBytes, Cp932Error> encode_session_bytes_strict(std::string_view text,
                                                                                 bool utf8);

} // namespace kestrum::protocol

#pragma once

// Session text: every payload text is CP932 or UTF-8, chosen per session by one flag
// (set = UTF-8, clear = CP932) that the session owns and passes to each call.
//
// The strict forms refuse text that does not convert; the lossy forms always succeed
// (U+FFFD on decode, "?" per unrepresentable character on encode). All functions are
// pure and thread-safe and return newly owned results, but for decode_session_text_view,
// which answers a view. The two *_bytes forms return a SharedBytes so an encoder can hand
// the result to a Frame payload without a copy.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/cp932.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum::protocol {

using encoding::Cp932Error;

// Strict decode: none when the bytes are not valid in the session's encoding.
[[nodiscard]] std::optional<std::string> decode_session_text(bool utf8, std::string_view bytes);
// Lossy decode: U+FFFD for each maximal invalid subsequence (UTF-8) or decoder error (CP932).
[[nodiscard]] std::string decode_session_text_lossy(bool utf8, std::string_view bytes);
// The same text as decode_session_text_lossy, as a view: `bytes` themselves when the
// decoding gives them back unchanged (all ASCII, or valid UTF-8 in a UTF-8 session: the
// common case, with no copy), else the decoding written into `storage`. The view lives
// as long as `bytes` and `storage`, and `storage` unchanged.
[[nodiscard]] std::string_view decode_session_text_view(bool utf8, std::string_view bytes,
                                                        std::string& storage);
// Strict encode: the UTF-8 side copies; the CP932 side fails on an unrepresentable character.
[[nodiscard]] std::expected<std::string, Cp932Error> encode_session_text_strict(bool utf8,
                                                                               std::string_view text);
// Lossy encode: never fails.
[[nodiscard]] std::string encode_session_text(bool utf8, std::string_view text);
[[nodiscard]] SharedBytes encode_session_bytes(std::string_view text, bool utf8);
[[nodiscard]] std::expected<SharedBytes, Cp932Error> encode_session_bytes_strict(std::string_view text,
                                                                                 bool utf8);

} // namespace kestrum::protocol

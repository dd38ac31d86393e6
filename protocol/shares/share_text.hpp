#pragma once

// Text rules the share catalogue applies to file names and search words, the
// fingerprint of a shared file, and the hexadecimal form of 16-byte share tokens.
//
// Text is UTF-8. All functions are pure and thread-safe; results are new values.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::protocol {

// True when `bytes` is well-formed UTF-8 holding no U+FFFD: a path or search text with a
// replacement character was already damaged by a lossy decode somewhere, and is refused.
[[nodiscard]] bool is_clean_share_text(std::string_view bytes) noexcept;

// The bytes one character takes in CP932: 1 for U+0000 to U+0080 and for the half-width
// katakana U+FF61 to U+FF9F, else 2. U+0080 is one byte because the codec reads byte 0x80
// as U+0080 and writes it back as that byte (encoding/cp932.hpp), so a character a CP932
// text decodes to always counts the bytes it took. Summed over a text it gives the width
// the catalogue measures names by, and the import the length a value had in its file.
[[nodiscard]] unsigned cp932_char_width(char32_t code_point) noexcept;

// A copy in which the full-width digits and Latin letters (U+FF10..FF19, U+FF21..FF3A,
// U+FF41..FF5A) become their ASCII forms; everything else, including bytes that are not
// well-formed UTF-8, is copied unchanged.
[[nodiscard]] std::string fold_fullwidth_alphanumerics(std::string_view text);

// Why a search keyword is refused; the numbers are fixed.
enum class ShareKeywordError : std::uint8_t {
  Empty = 0,               // the keyword is empty
  DisallowedCharacter = 1, // a character outside the allowed set (or ill-formed UTF-8)
};
[[nodiscard]] std::string_view error_text(ShareKeywordError error) noexcept;
[[nodiscard]] std::string_view error_debug(ShareKeywordError error) noexcept;

// The keyword with ASCII A-Z lower-cased and nothing else changed, when every character
// is allowed: ASCII; among characters CP932 can encode, only kana, CJK ideographs (and
// compatibility ideographs), CJK punctuation, half-width katakana and U+2161; among the
// characters CP932 cannot encode, only those without case.
[[nodiscard]] std::expected<std::string, ShareKeywordError>
normalize_share_keyword(std::string_view text);

// The first eight bytes, big-endian, of SHA-256 over the file name, one 0x00 byte and
// the size in decimal ASCII. A user's list fingerprint is the wrapping sum of its
// entries' fingerprints, so it does not depend on their order.
[[nodiscard]] std::uint64_t share_entry_fingerprint(std::string_view file_name, std::uint64_t size);
// `sum` plus / minus the entry's fingerprint, modulo 2^64.
[[nodiscard]] std::uint64_t add_share_fingerprint(std::uint64_t sum, std::string_view file_name,
                                                  std::uint64_t size);
[[nodiscard]] std::uint64_t remove_share_fingerprint(std::uint64_t sum, std::string_view file_name,
                                                     std::uint64_t size);

using ShareToken = std::array<std::uint8_t, 16>;

// Exactly 32 characters 0-9 / a-f (upper case is refused), high nibble first; else none.
[[nodiscard]] std::optional<ShareToken> parse_token_hex(std::string_view text) noexcept;
// 32 lower-case hexadecimal digits, high nibble first.
[[nodiscard]] std::string format_token_hex(const ShareToken& token);

} // namespace kestrum::protocol

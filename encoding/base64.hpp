#pragma once

// Standard Base64 (RFC 4648, section 4): the alphabet A-Z a-z 0-9 "+" "/", with "="
// padding to a multiple of four characters.
//
//   text   = *( 4char ) [ 2char "==" / 3char "=" ]
//   char   = one of the 64 alphabet characters
//
// The decoder accepts only the canonical form that the encoder writes: a length that is
// a multiple of four, padding only at the end, no line breaks or white space, and zero
// bits in the unused low bits of the last character before the padding. So every byte
// string has exactly one text, and decoding a text then encoding it gives it back.
//
// The same alphabet without padding (as the PHC string format writes it): the canonical
// rule is that of Base64url below.
//
// Base64url (RFC 4648, section 5) without padding: the alphabet A-Z a-z 0-9 "-" "_",
// no "=", and the same canonical rule (zero fill bits; a length of 4n + 1 spells no
// byte string).
//
// Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace kestrum::encoding {

// The padded Base64 text of `bytes` (4 * ceil(n / 3) characters).
[[nodiscard]] std::string encode_base64(std::string_view bytes);

// The bytes a canonical padded Base64 text spells; none for any other text.
[[nodiscard]] std::optional<std::string> decode_base64(std::string_view text);

// The unpadded standard Base64 text of `bytes`, and the bytes a canonical unpadded text
// spells (none for any other text, "=" included).
[[nodiscard]] std::string encode_base64_unpadded(std::string_view bytes);
[[nodiscard]] std::optional<std::string> decode_base64_unpadded(std::string_view text);

// The unpadded Base64url text of `bytes`.
[[nodiscard]] std::string encode_base64url(std::string_view bytes);

// The bytes a canonical unpadded Base64url text spells; none for any other text ("="
// included: callers that accept padding remove it first).
[[nodiscard]] std::optional<std::string> decode_base64url(std::string_view text);

// Base64url as peers that pad it write it: every trailing "=" removed (however many),
// then decode_base64url of the rest. An "=" anywhere else is refused; a text of "="
// alone spells no bytes.
[[nodiscard]] std::optional<std::string> decode_url_safe_base64(std::string_view text);

} // namespace kestrum::encoding

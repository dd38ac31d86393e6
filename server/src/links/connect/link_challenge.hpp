#pragma once

// The password challenge of a link login: the accepting server sends a number (message
// 8005, its decimal text), the dialling server answers with the MD5 digest of that text
// followed by the link password (message 8006, 32 upper-case hexadecimal digits).
//
// MD5 is what peers of every dialect speak; it is weak (an observer of one exchange can
// try passwords offline), so links that can should run over TLS with pinned
// certificates. Pure and thread-safe; buffers that held a password are wiped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "links/frames/link_frame.hpp"

namespace kestrum {

// The challenge bytes of an 8005 frame: a payload that is the canonical decimal text of
// 0 to 65535 (no sign, no leading zero, "0" itself allowed). None for any other frame.
[[nodiscard]] std::optional<std::string> parse_link_challenge(const LinkFrame& frame);

// The payload of an 8005 frame for `number`; none for none.
[[nodiscard]] std::optional<std::string> format_link_challenge(std::optional<std::uint16_t> number);

// A challenge drawn from the two random bytes: 65535 reads as 0, so a challenge lies in
// 0 to 65534 (65535 is never sent).
[[nodiscard]] constexpr std::uint16_t link_challenge_from_random(std::uint16_t value) noexcept {
  return value == 0xFFFF ? 0 : value;
}

// The password bytes as peers hash them: CP932 when the password is UTF-8 that CP932
// can hold, else the bytes as stored.
[[nodiscard]] std::string encode_link_password(std::string_view password);

// The upper-case hexadecimal MD5 digest of `challenge` followed by `password` (already
// encoded with encode_link_password). Empty only when the digest could not be computed.
[[nodiscard]] std::string answer_link_challenge(std::string_view challenge,
                                                std::string_view password);

// True when `frame` is an 8006 whose payload equals the expected answer byte for byte
// (a lower-case digest is refused, as peers send upper case).
[[nodiscard]] bool check_link_challenge_reply(std::string_view challenge,
                                              std::string_view encoded_password,
                                              const LinkFrame& frame);

} // namespace kestrum

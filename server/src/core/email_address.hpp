#pragma once

// The e-mail address rule: which texts the server accepts as an address it stores or
// mails to (the SMTP sender, an account's recovery address, the two ends of a
// password reissue mail, recovery addresses received over server links). Only plain
// ASCII addresses of a dot-atom local part, one "@" and a domain name are accepted: no
// quoted local parts, address literals, comments or display names.
//
// parse_email_address, in this order:
//   1. leading and trailing U+0020 spaces are removed (only those);
//   2. nothing left: Empty;
//   3. the first offending byte decides: 0x00 ContainsNul, CR or LF ContainsLineBreak,
//      another byte below 0x20 or 0x7F ContainsControl, 0x80 and above NonAscii;
//   4. more than 254 bytes: TooLong;
//   5. not exactly one "@": Malformed;
//   6. a local part over 64 bytes: LocalPartTooLong (before any syntax check);
//   7. a local part that is not a dot-atom, or a domain that is not a dot-separated
//      list of 1..63-byte labels of letters, digits and "-" (not at either end of a
//      label): Malformed.
// The accepted address is the trimmed text, unchanged (letter case kept). Pure and
// thread-safe.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrum {

// The refusals, in the order they are detected. They carry no display text: every
// caller maps a refusal to a message or code of its own.
enum class EmailAddressError : std::uint8_t {
  Empty,
  ContainsNul,
  ContainsLineBreak,
  ContainsControl,
  NonAscii,
  TooLong,
  LocalPartTooLong,
  Malformed,
};

[[nodiscard]] std::string_view error_debug(EmailAddressError error) noexcept;

[[nodiscard]] std::expected<std::string, EmailAddressError> parse_email_address(std::string_view text);

// A dot-atom: non-empty pieces between full stops, each of letters, digits and
// ! # $ % & ' * + - / = ? ^ _ ` { | } ~.
[[nodiscard]] bool is_valid_local_part(std::string_view local_part) noexcept;
// One or more labels joined by full stops, each 1 to 63 letters, digits or hyphens,
// neither beginning nor ending with a hyphen; no trailing full stop.
[[nodiscard]] bool is_valid_domain(std::string_view domain) noexcept;

} // namespace kestrum

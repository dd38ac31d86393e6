/*
 * Reduces a text to its trimmed address or to the one reason it is refused. parse_email_address
 * works on views into the caller's text and copies only an accepted address: it settles bytes and
 * sizes first, then hands each side of the "@" to is_valid_local_part or is_valid_domain. Both
 * split their text through all_dot_pieces and differ in the test they give it for one piece.
 */
#include "core/email_address.hpp"

#include <algorithm>

#include "encoding/ascii_case.hpp"

namespace kestrum {
namespace {

// parse_email_address alone applies the first two limits; a direct caller of is_valid_domain gets
// the label limit but no bound on the whole domain.
constexpr std::size_t kMaxEmailAddressBytes = 254;
constexpr std::size_t kMaxLocalPartBytes = 64;
constexpr std::size_t kMaxDomainLabelBytes = 63;

bool is_atext(char c) noexcept {
  return encoding::is_ascii_alnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Calls `piece_ok` for each piece of `text` between full stops; false at the first
// piece it refuses.
template <class PieceOk>
bool all_dot_pieces(std::string_view text, PieceOk&& piece_ok) {
  // An empty piece is passed on like any other, so "a..b", ".a" and "a." are refused by the
  // callers' own empty tests.
  for (;;) {
    const std::size_t dot = text.find('.');
    if (!piece_ok(text.substr(0, dot))) {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    text.remove_prefix(dot + 1);
  }
}

} // namespace

std::string_view error_debug(EmailAddressError error) noexcept {
  switch (error) {
  case EmailAddressError::Empty:
    return "Empty";
  case EmailAddressError::ContainsNul:
    return "ContainsNul";
  case EmailAddressError::ContainsLineBreak:
    return "ContainsLineBreak";
  case EmailAddressError::ContainsControl:
    return "ContainsControl";
  case EmailAddressError::NonAscii:
    return "NonAscii";
  case EmailAddressError::TooLong:
    return "TooLong";
  case EmailAddressError::LocalPartTooLong:
    return "LocalPartTooLong";
  case EmailAddressError::Malformed:
    return "Malformed";
  }
  // Reached only by a number cast to the enum that matches no enumerator.
  return "Malformed";
}

bool is_valid_local_part(std::string_view local_part) noexcept {
  return !local_part.empty() && all_dot_pieces(local_part, [](std::string_view piece) {
    return !piece.empty() && std::all_of(piece.begin(), piece.end(), is_atext);
  });
}

bool is_valid_domain(std::string_view domain) noexcept {
  return !domain.empty() && all_dot_pieces(domain, [](std::string_view label) {
    // The empty test must come first, since front() and back() are undefined on an empty view.
    return !label.empty() && label.size() <= kMaxDomainLabelBytes && label.front() != '-' &&
           label.back() != '-' && std::all_of(label.begin(), label.end(), [](char c) {
             return encoding::is_ascii_alnum(c) || c == '-';
           });
  });
}

std::expected<std::string, EmailAddressError> parse_email_address(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) {
    return std::unexpected(EmailAddressError::Empty);
  }
  // For "  a@b " first is 2 and the last non-space is 4, so 3 bytes remain.
  text = text.substr(first, text.find_last_not_of(' ') - first + 1);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0x00) {
      return std::unexpected(EmailAddressError::ContainsNul);
    }
    // Tested before the general control test, which would otherwise claim CR and LF.
    if (byte == '\r' || byte == '\n') {
      return std::unexpected(EmailAddressError::ContainsLineBreak);
    }
    if (encoding::is_ascii_control(byte)) {
      return std::unexpected(EmailAddressError::ContainsControl);
    }
    if (!encoding::is_ascii(byte)) {
      return std::unexpected(EmailAddressError::NonAscii);
    }
  }
  if (text.size() > kMaxEmailAddressBytes) {
    return std::unexpected(EmailAddressError::TooLong);
  }
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return std::unexpected(EmailAddressError::Malformed);
  }
  const std::string_view local_part = text.substr(0, at);
  if (local_part.size() > kMaxLocalPartBytes) {
    return std::unexpected(EmailAddressError::LocalPartTooLong);
  }
  // An "@" at either end leaves an empty part, which these checks refuse.
  if (!is_valid_local_part(local_part) || !is_valid_domain(text.substr(at + 1))) {
    return std::unexpected(EmailAddressError::Malformed);
  }
  return std::string(text);
}

} // namespace kestrum

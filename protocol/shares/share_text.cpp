#include "protocol/shares/share_text.hpp"

#include <openssl/sha.h>

#include <array>
#include <charconv>

#include "encoding/ascii_case.hpp"
#include "encoding/cp932.hpp"
#include "encoding/hex_digits.hpp"
#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"

namespace kestrum::protocol {
namespace {

// Characters CP932 can encode that a search keyword may hold: scripts that search words
// are written in, not the full-width Latin, Greek, Cyrillic or symbol rows.
bool is_allowed_cp932_character(char32_t c) noexcept {
  return (c >= 0x3000 && c <= 0x303F) || // CJK symbols and punctuation
         (c >= 0x3040 && c <= 0x309F) || // hiragana
         (c >= 0x30A0 && c <= 0x30FF) || // katakana
         (c >= 0x3400 && c <= 0x4DBF) || // CJK ideographs, extension A
         (c >= 0x4E00 && c <= 0x9FFF) || // CJK ideographs
         (c >= 0xF900 && c <= 0xFAFF) || // CJK compatibility ideographs
         (c >= 0xFF61 && c <= 0xFF9F) || // half-width katakana
         c == 0x2161;                    // Roman numeral two
}

bool is_allowed_keyword_character(char32_t c) noexcept {
  if (c < 0x80)
    return true;
  if (encoding::cp932_can_encode(c))
    return is_allowed_cp932_character(c);
  return !encoding::has_case_mapping(c);
}

} // namespace

unsigned cp932_char_width(char32_t code_point) noexcept {
  return code_point <= 0x80 || (code_point >= 0xFF61 && code_point <= 0xFF9F) ? 1 : 2;
}

std::string fold_fullwidth_alphanumerics(std::string_view text) {
  // U+FF10..FF3A is EF BC 90..BA and U+FF41..FF5A is EF BD 81..9A. EF never continues
  // another sequence, so these triples are always those characters, and the fold can
  // work on bytes.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\xEF' && i + 2 < text.size()) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      const auto third = static_cast<unsigned char>(text[i + 2]);
      const bool digit = second == 0xBC && third >= 0x90 && third <= 0x99;
      const bool upper = second == 0xBC && third >= 0xA1 && third <= 0xBA;
      const bool lower = second == 0xBD && third >= 0x81 && third <= 0x9A;
      if (digit || upper || lower) {
        const char32_t full = 0xF000 | (static_cast<char32_t>(second & 0x3F) << 6) | (third & 0x3F);
        out.push_back(static_cast<char>(full - 0xFEE0));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view error_text(ShareKeywordError error) noexcept {
  switch (error) {
  case ShareKeywordError::Empty:
    return "the keyword is empty";
  case ShareKeywordError::DisallowedCharacter:
    return "the keyword holds a character that is not allowed";
  }
  return "unknown share keyword error";
}

std::string_view error_debug(ShareKeywordError error) noexcept {
  switch (error) {
  case ShareKeywordError::Empty:
    return "Empty";
  case ShareKeywordError::DisallowedCharacter:
    return "DisallowedCharacter";
  }
  return "ShareKeywordError(?)";
}

// In well-formed UTF-8 the bytes EF BF BD can only be U+FFFD itself, so a byte search
// suffices once the text is known to be valid.
bool is_clean_share_text(std::string_view bytes) noexcept {
  return encoding::is_valid_utf8(bytes) && bytes.find("\xEF\xBF\xBD") == std::string_view::npos;
}

std::expected<std::string, ShareKeywordError> normalize_share_keyword(std::string_view text) {
  if (text.empty())
    return std::unexpected(ShareKeywordError::Empty);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = encoding::next_code_point(text, pos);
    if (!c || !is_allowed_keyword_character(*c))
      return std::unexpected(ShareKeywordError::DisallowedCharacter);
  }
  return encoding::ascii_lowercase(text);
}

std::uint64_t share_entry_fingerprint(std::string_view file_name, std::uint64_t size) {
  std::array<char, 20> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), size).ptr;
  std::string input;
  input.reserve(file_name.size() + 1 + static_cast<std::size_t>(written - digits.data()));
  input.append(file_name);
  input.push_back('\0');
  input.append(digits.data(), written);

  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  std::uint64_t fingerprint = 0;
  for (std::size_t i = 0; i < 8; ++i)
    fingerprint = (fingerprint << 8) | digest[i];
  return fingerprint;
}

std::uint64_t add_share_fingerprint(std::uint64_t sum, std::string_view file_name,
                                    std::uint64_t size) {
  return sum + share_entry_fingerprint(file_name, size); // unsigned: wraps modulo 2^64
}

std::uint64_t remove_share_fingerprint(std::uint64_t sum, std::string_view file_name,
                                       std::uint64_t size) {
  return sum - share_entry_fingerprint(file_name, size);
}

std::optional<ShareToken> parse_token_hex(std::string_view text) noexcept {
  return encoding::parse_hex_bytes<std::tuple_size_v<ShareToken>>(text, encoding::HexCase::Lower);
}

std::string format_token_hex(const ShareToken& token) {
  return encoding::lower_hex(token);
}

} // namespace kestrum::protocol

/*
 * Splits the raw bytes at line feeds before decoding, which cannot cut a character in two because
 * no CP932 trail byte is below 40.
 */
#include "encoding/cp932_crlf_text.hpp"

#include "encoding/cp932.hpp"

namespace kestrum::encoding {

std::string error_text(const Cp932TextError& error) {
  const std::string line = "line " + std::to_string(error.line);
  switch (error.kind) {
  case Cp932TextError::Kind::InvalidCp932:
    return line + " is not valid CP932";
  case Cp932TextError::Kind::BareLineFeed:
    return line + " ends with a bare line feed";
  case Cp932TextError::Kind::StrayCarriageReturn:
    return line + " contains a carriage return";
  case Cp932TextError::Kind::Nul:
    return line + " contains a NUL character";
  }
  return line + " is not valid CP932";
}

std::expected<std::string, Cp932TextError> decode_cp932_crlf_text(std::string_view bytes) {
  std::string text;
  // A two-byte pair becomes at most three UTF-8 bytes, which the extra half covers; half-width
  // katakana grow from one byte to three and may still force a reallocation.
  text.reserve(bytes.size() + bytes.size() / 2);
  std::uint64_t number = 0;
  while (!bytes.empty()) {
    ++number;
    const std::size_t feed = bytes.find('\n');
    std::string_view line = bytes.substr(0, feed);
    if (feed == std::string_view::npos) {
      bytes = {};
    } else {
      // The empty test must come first: back() on an empty view is undefined.
      if (line.empty() || line.back() != '\r') {
        return std::unexpected(Cp932TextError{Cp932TextError::Kind::BareLineFeed, number});
      }
      line.remove_suffix(1);
      bytes.remove_prefix(feed + 1);
    }
    // The ending's own CR is already gone, so "a" CR CR LF still fails here.
    if (line.find('\r') != std::string_view::npos) {
      return std::unexpected(Cp932TextError{Cp932TextError::Kind::StrayCarriageReturn, number});
    }
    if (line.find('\0') != std::string_view::npos) {
      return std::unexpected(Cp932TextError{Cp932TextError::Kind::Nul, number});
    }
    auto decoded = decode_cp932(line);
    if (!decoded) {
      return std::unexpected(Cp932TextError{Cp932TextError::Kind::InvalidCp932, number});
    }
    text += *decoded;
    // An unterminated last line gets its LF here too.
    text.push_back('\n');
  }
  return text;
}

} // namespace kestrum::encoding

/*
 * Runs byte strings through the decoder of CP932 text with CRLF line endings and compares either
 * the UTF-8 text with bare line feeds or the error, which carries a kind and a line number counted
 * from 1.
 */
#include "encoding/cp932_crlf_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::encoding {
namespace {

TEST(Cp932CrlfText, DecodesLinesAndNamesTheFirstDamagedOne) {
  using K = Cp932TextError::Kind;
  struct Case {
    const char* name;
    std::string bytes;
    std::expected<std::string, Cp932TextError> text;
  };
  // A last line without an ending gains one. In "carriage return before NUL" the NUL stands first,
  // yet the stray carriage return is what gets reported, so the order of the checks matters as
  // well as the position in the line.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"lines", "a\r\n\x93\xFA\x96\x7B\r\n", "a\n\xE6\x97\xA5\xE6\x9C\xAC\n"},
      {"last line without ending", "a\r\nb", "a\nb\n"},
      {"empty lines", "\r\n\r\n", "\n\n"},
      {"bare line feed", "a\r\nb\nc\r\n", std::unexpected(Cp932TextError{K::BareLineFeed, 2})},
      {"first line bare", "\n", std::unexpected(Cp932TextError{K::BareLineFeed, 1})},
      {"stray carriage return", "a\rb\r\n", std::unexpected(Cp932TextError{K::StrayCarriageReturn, 1})},
      {"carriage return at the end", "a\r\nb\r", std::unexpected(Cp932TextError{K::StrayCarriageReturn, 2})},
      {"carriage return before NUL", std::string("a\0\rb", 4),
       std::unexpected(Cp932TextError{K::StrayCarriageReturn, 1})},
      {"NUL", std::string("ok\r\na\0b", 7), std::unexpected(Cp932TextError{K::Nul, 2})},
      {"invalid CP932", "ok\r\nok\r\n\x82\x31", std::unexpected(Cp932TextError{K::InvalidCp932, 3})},
      {"lead byte at the end of a line", "\x93\r\n", std::unexpected(Cp932TextError{K::InvalidCp932, 1})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_cp932_crlf_text(c.bytes), c.text) << c.name;
  }
  EXPECT_EQ(error_text(Cp932TextError{K::Nul, 4}), "line 4 contains a NUL character");
}

} // namespace
} // namespace kestrum::encoding

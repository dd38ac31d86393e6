#include "encoding/ascii_case.hpp"

#include <cctype>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace kestrum::encoding {
namespace {

TEST(AsciiCase, LettersAndFoldsAreThoseOfTheCLocale) {
  // The test program does not set a locale, so the C classes and folds are ASCII only.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    EXPECT_EQ(static_cast<unsigned char>(ascii_lower(c)), std::tolower(byte)) << byte;
    EXPECT_EQ(static_cast<unsigned char>(ascii_upper(c)), std::toupper(byte)) << byte;
    EXPECT_EQ(is_ascii_letter(c), std::isalpha(byte) != 0) << byte;
    EXPECT_EQ(is_ascii_alnum(c), std::isalnum(byte) != 0) << byte;
    EXPECT_EQ(is_ascii(c), byte < 0x80) << byte;
    // The C locale's controls are exactly C0 and DEL.
    EXPECT_EQ(is_ascii_control(c), std::iscntrl(byte) != 0) << byte;
  }
  EXPECT_EQ(ascii_lowercase("Wal-MODE \xc3\x89"), "wal-mode \xc3\x89");
}

TEST(AsciiCase, EqualsIgnoringAsciiCaseOnly) {
  using Texts = std::pair<std::string_view, std::string_view>;
  for (const auto& [a, b] : {Texts{"", ""}, Texts{"wal", "WAL"}, Texts{"Peer.Example", "peer.example"},
                             Texts{"\xc3\x89", "\xc3\x89"}}) {
    EXPECT_TRUE(ascii_iequals(a, b)) << a << " / " << b;
  }
  // Another length, the neighbours of the letter ranges, and UTF-8 letters, which compare
  // as the bytes they are (É and é differ).
  for (const auto& [a, b] : {Texts{"wal", "wa"}, Texts{"wal", "wall"}, Texts{"@", "`"},
                             Texts{"[", "{"}, Texts{"\xc3\x89", "\xc3\xa9"}}) {
    EXPECT_FALSE(ascii_iequals(a, b)) << a << " / " << b;
  }
  static_assert(ascii_iequals("Server", "sERVER"));
}

TEST(AsciiCase, TextsHoldingAControlByte) {
  using Case = std::pair<std::string_view, bool>;
  for (const auto& [text, control] :
       {Case{"", false}, Case{"plain text ~", false}, Case{"tab\there", true},
        Case{std::string_view("a\0b", 3), true}, Case{"end\x7f", true}, Case{"\x1f", true},
        // C1 in UTF-8 (C2 85) and in Latin-1 (85) is no ASCII control byte.
        Case{"\xc2\x85", false}, Case{"\x85", false}, Case{"\xe3\x81\x82", false}}) {
    EXPECT_EQ(has_ascii_control(text), control) << text;
  }
}

} // namespace
} // namespace kestrum::encoding

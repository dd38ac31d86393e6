#include "encoding/ascii_case.hpp"

#include <cctype>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum::encoding {
namespace {

TEST(AsciiCase, FoldsTheBytesCsToLowerAndToUpperFoldInTheCLocale) {
  // The test program does not set a locale, so tolower and toupper fold A-Z and a-z only.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    EXPECT_EQ(static_cast<unsigned char>(ascii_lower(c)), std::tolower(byte)) << byte;
    EXPECT_EQ(static_cast<unsigned char>(ascii_upper(c)), std::toupper(byte)) << byte;
  }
  EXPECT_EQ(ascii_lowercase("Wal-MODE \xc3\x89"), "wal-mode \xc3\x89");
}

TEST(AsciiCase, EqualsIgnoringAsciiCaseOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"wal", "WAL", true},
      {"Peer.Example", "peer.example", true},
      {"wal", "wa", false},
      {"wal", "wall", false},
      {"@", "`", false},
      {"[", "{", false},
      // UTF-8 letters compare as the bytes they are: É and é differ.
      {"\xc3\x89", "\xc3\xa9", false},
      {"\xc3\x89", "\xc3\x89", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  static_assert(ascii_iequals("Server", "sERVER"));
}

} // namespace
} // namespace kestrum::encoding

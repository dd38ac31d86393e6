#include "persistence/names/login_names.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(ValidateUserName, BothModes) {
  struct Case {
    std::string name;
    bool ascii_mode;
    bool two_byte_mode;
  };

  const std::string japanese = "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88"; // テスト
  std::string seventeen_kana;
  for (int i = 0; i < 17; ++i) {
    seventeen_kana += "\xe3\x83\x86"; // 51 bytes
  }
  const std::vector<Case> cases = {
      {std::string(50, 'a'), true, true},
      {std::string(51, 'a'), false, false},
      {"", false, false},
      {seventeen_kana, false, false},
      {seventeen_kana.substr(3), false, true}, // 16 characters, 48 bytes
      {"[ab]-c_{d}^$@", true, true},
      {"a\\b", false, true},
      {"a`b", false, true},
      {"a.b", false, true},
      {"a|b", false, true},
      {"a~b", false, true},
      {"a b", false, false},
      {japanese, false, true},
      {"\xe3\x83\x86\xe3\x80\x80\xe3\x82\xb9", false, false}, // U+3000 inside
      {"\xe3\x80\x80x", false, false},
      {"a!b", false, false},
      {"a\"b", false, true},
      {"a\tb", false, false},
      {"a\x7f", false, false},
      {"{\\Rtf1", false, false},
      {"x{\\rtf", false, false},
      {"x{\\rt", false, true},
      {"10.0.0.1", false, false},
      {"10.0.*.*", false, false},
      {"1.2-3", false, false},
      {"1?.2", false, false},
      {"::1", false, false},
      {"2001:db8::/32", false, false},
      {"10.0.0.0/8", false, false},
      {"1.a", false, true},
      {"12-34", true, true},
      {"abc/33", false, true},
      {"\xf0\x9f\x98\x80", false, false},     // an emoji has no CP932 form
      {"ab\xff", false, false},               // not UTF-8
      {std::string("a\0b", 3), false, false}, // NUL inside
      {"a\rb", false, false},
      {"a\nb", false, false},
      {"a\x80", false, false},      // a lone continuation byte
      {"ab\xe3\x83", false, false}, // a cut-off character
      {"a,b", false, true},
      {"a'b", false, true},
      {"a#b", false, true},
      {"\xc3\xa9t\xc3\xa9", false, false},            // été: CP932 has no é
      {seventeen_kana.substr(3) + "ab", false, true}, // 50 bytes with multi-byte characters
      {seventeen_kana.substr(3) + "abc", false, false},
      {"admin", true, true}, // reserved words are a separate check (reserved_names.hpp)
  };
  for (const auto& c : cases) {
    for (const bool two_byte : {false, true}) {
      const auto result = validate_user_name(c.name, two_byte);
      const bool expected = two_byte ? c.two_byte_mode : c.ascii_mode;
      EXPECT_EQ(result.has_value(), expected) << c.name << (two_byte ? " (two-byte)" : " (ASCII)");
      if (!result) {
        EXPECT_EQ(result.error().kind, AccountStoreError::Kind::InvalidAccountInput);
      }
    }
  }
}

} // namespace
} // namespace kestrum

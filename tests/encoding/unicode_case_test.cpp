#include "encoding/unicode_case.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace kestrum::encoding {
namespace {

TEST(UnicodeCaseTest, HasCaseMapping) {
  const struct {
    char32_t c;
    bool mapped;
  } cases[] = {
      // clang-format off
      {U'A', true}, {U'Z', true}, {U'a', true}, {U'z', true},
      {U'@', false}, {U'[', false}, {U'1', false}, {0x00, false},
      {0x00B5, true},    // micro sign: upper-cases to U+039C
      {0x00D7, false},   // multiplication sign, between two cased runs
      {0x00DF, true},    // sharp s: full upper-case mapping "SS"
      {0x00E9, true},
      {0x0130, true},    // dotted capital I: lower-cases to two characters
      {0x01C5, true},    // title-case digraph
      {0x0345, true},    // combining ypogegrammeni: upper-cases to U+0399
      {0x2160, true},    // Roman numerals have lower-case forms
      {0x2161, true},
      {0x2180, false},
      {0xFF10, false},   // full-width digit
      {0xFF21, true},    // full-width A
      {0xFF5A, true},
      {0x3042, false},   // hiragana
      {0x4E00, false},   // CJK ideograph
      {0xD55C, false},   // Hangul
      {0x1F600, false},  // emoji
      {0x10400, true},   // Deseret
      {0x1E943, true},   // last cased character (Adlam)
      {0x1E944, false},
      {0x10FFFF, false},
      {0x110000, false}, // not a scalar value
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_case_mapping(c.c), c.mapped) << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

TEST(UnicodeCaseTest, Lowercase) {
  const struct {
    std::string_view text;
    std::string_view lower;
  } cases[] = {
      {"", ""},
      {"Alice_42[X]", "alice_42[x]"},
      {"\xC3\x84\xC3\xA4", "\xC3\xA4\xC3\xA4"},                 // A and a with diaeresis
      {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82"}, // full-width AB
      {"\xE3\x81\x82\xE6\xBC\xA2", "\xE3\x81\x82\xE6\xBC\xA2"}, // kana, kanji: no case
      {"\xC7\x85", "\xC7\x86"},                                 // title-case digraph Dz
      {"\xE2\x85\xA1", "\xE2\x85\xB1"},                         // Roman numeral two
      {"\xE1\xBA\x9E", "\xC3\x9F"},                             // capital sharp s
      {"\xC8\xBA", "\xE2\xB1\xA5"},                             // grows from 2 to 3 bytes
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                 // Deseret, 4 bytes
      {"\xC4\xB0x", "i\xCC\x87x"},                              // dotted I: two characters
      // Per code point, without context rules: a word-final capital sigma still
      // becomes the ordinary small sigma, so a name folds the same everywhere.
      {"\xCE\xA3", "\xCF\x83"},
      {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x83"},
      {"\xCE\x91\xCE\xA3 \xCE\x92", "\xCE\xB1\xCF\x83 \xCE\xB2"},
      // Bytes that are not UTF-8 pass unchanged.
      {"A\xFF\xC3Z", "a\xFF\xC3z"},
      // Every ASCII letter folds, the bytes beside 'A'-'Z' do not, and a name longer
      // than a short string's room folds whole.
      {"@ABCDEFGHIJKLMNOPQRSTUVWXYZ[`{", "@abcdefghijklmnopqrstuvwxyz[`{"},
      {"\x01\x7F\x1F", "\x01\x7F\x1F"},
      // ASCII before, between and after characters that are not.
      {"Taro\xE5\xA4\xAA\xE9\x83\x8EX", "taro\xE5\xA4\xAA\xE9\x83\x8Ex"},
      {"\xC3\x84" "Bc", "\xC3\xA4" "bc"},
      {"Nick\xC4\xB0", "nicki\xCC\x87"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_lowercase(c.text), c.lower) << c.text;
  }
}

} // namespace
} // namespace kestrum::encoding

#include "encoding/unicode_case.hpp"

#include <gtest/gtest.h>

#include <cstdint>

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

} // namespace
} // namespace kestrum::encoding

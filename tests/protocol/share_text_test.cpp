#include "protocol/share_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

namespace kestrum::protocol {
namespace {

TEST(ShareTextTest, Cp932CharWidth) {
  const struct {
    char32_t c;
    unsigned width;
  } cases[] = {
      {U'a', 1},   {0x00, 1},   {0x7F, 1},   {0x80, 2},   {0xFF60, 2}, {0xFF61, 1},
      {0xFF76, 1}, {0xFF9F, 1}, {0xFFA0, 2}, {0x3042, 2}, {0x00E9, 2}, {0x1F600, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cp932_char_width(c.c), c.width) << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

TEST(ShareTextTest, FoldFullwidthAlphanumerics) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\x91\xEF\xBC\x92\xEF\xBD\x83", "AB12c"}, // ＡＢ１２ｃ
      {"\xEF\xBC\x90\xEF\xBC\x99\xEF\xBC\xBA\xEF\xBD\x81\xEF\xBD\x9A", "09Zaz"}, // range ends
      {"\xEF\xBC\x81", "\xEF\xBC\x81"},                                          // ！ U+FF01
      {"\xEF\xBC\xA0\xEF\xBC\xBB\xEF\xBD\x80\xEF\xBD\x9B",
       "\xEF\xBC\xA0\xEF\xBC\xBB\xEF\xBD\x80\xEF\xBD\x9B"}, // ＠［｀｛
      {"x\xE3\x81\x82\xEF\xBD\x99", "x\xE3\x81\x82y"},      // hiragana kept
      {"\xEF\xBC", "\xEF\xBC"},                             // truncated: copied
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fold_fullwidth_alphanumerics(c.in), c.out);
  }
}

TEST(ShareTextTest, NormalizeShareKeyword) {
  using E = ShareKeywordError;
  const struct {
    std::string_view name;
    std::string_view in;
    std::expected<std::string, ShareKeywordError> out;
  } cases[] = {
      {"ASCII lower-cased", "Hello World!", "hello world!"},
      {"hiragana", "\xE3\x81\x82\xE3\x81\x84", "\xE3\x81\x82\xE3\x81\x84"},
      {"katakana and kanji with ASCII", "ABC\xE3\x82\xAB\xE6\xBC\xA2",
       "abc\xE3\x82\xAB\xE6\xBC\xA2"},
      {"half-width katakana", "\xEF\xBD\xB6", "\xEF\xBD\xB6"},
      {"ideographic space", "\xE3\x80\x80", "\xE3\x80\x80"},
      {"CJK compatibility ideograph", "\xEF\xA8\x8E", "\xEF\xA8\x8E"}, // U+FA0E
      {"Roman numeral two", "\xE2\x85\xA1", "\xE2\x85\xA1"},           // U+2161
      {"Hangul: not CP932, no case", "\xED\x95\x9C", "\xED\x95\x9C"},  // U+D55C
      {"emoji: not CP932, no case", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"empty", "", std::unexpected(E::Empty)},
      {"full-width A", "x\xEF\xBC\xA1", std::unexpected(E::DisallowedCharacter)},     // U+FF21
      {"Roman numeral one", "\xE2\x85\xA0", std::unexpected(E::DisallowedCharacter)}, // U+2160
      {"Greek alpha (CP932)", "\xCE\xB1", std::unexpected(E::DisallowedCharacter)},
      {"box drawing (CP932)", "\xE2\x94\x80", std::unexpected(E::DisallowedCharacter)},
      {"e acute: not CP932, has case", "caf\xC3\xA9", std::unexpected(E::DisallowedCharacter)},
      {"sharp s: upper-cases to SS", "\xC3\x9F", std::unexpected(E::DisallowedCharacter)},
      {"ill-formed UTF-8", "ab\xFF", std::unexpected(E::DisallowedCharacter)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_share_keyword(c.in), c.out);
  }
}

TEST(ShareTextTest, FingerprintGoldenValue) {
  // First eight bytes of SHA-256(61 00 31) = 05a9c569a185ac60...
  EXPECT_EQ(share_entry_fingerprint("a", 1), 0x05a9c569a185ac60ULL);
  // SHA-256 of the UTF-8 name, 0x00 and "18446744073709551615".
  EXPECT_EQ(share_entry_fingerprint("\xE6\x9B\xB2.mp3", std::numeric_limits<std::uint64_t>::max()),
            0x3aa3a506b3af38a8ULL);
  EXPECT_NE(share_entry_fingerprint("a", 1), share_entry_fingerprint("a", 10));
}

TEST(ShareTextTest, FingerprintSumWrapsAndIgnoresOrder) {
  const std::uint64_t near_top = std::numeric_limits<std::uint64_t>::max() - 5;
  const std::uint64_t added = add_share_fingerprint(near_top, "a", 1);
  EXPECT_LT(added, near_top); // wrapped past 2^64
  EXPECT_EQ(remove_share_fingerprint(added, "a", 1), near_top);
  EXPECT_EQ(remove_share_fingerprint(0, "a", 1), 0 - share_entry_fingerprint("a", 1));
  EXPECT_EQ(add_share_fingerprint(remove_share_fingerprint(0, "a", 1), "a", 1), 0u);

  const std::uint64_t ab = add_share_fingerprint(add_share_fingerprint(0, "a", 1), "b", 2);
  const std::uint64_t ba = add_share_fingerprint(add_share_fingerprint(0, "b", 2), "a", 1);
  EXPECT_EQ(ab, ba);
  EXPECT_EQ(remove_share_fingerprint(ab, "a", 1), share_entry_fingerprint("b", 2));
}

TEST(ShareTextTest, TokenHex) {
  ShareToken ab;
  ab.fill(0xAB);
  EXPECT_EQ(format_token_hex(ab), "abababababababababababababababab");

  ShareToken counting;
  for (std::size_t i = 0; i < counting.size(); ++i)
    counting[i] = static_cast<std::uint8_t>(i * 17);
  const std::string text = format_token_hex(counting);
  EXPECT_EQ(text, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(parse_token_hex(text), counting);

  const std::string_view refused[] = {
      "0011223344556677889aabbccddeeff",   // 31 digits
      "00112233445566778899aabbccddeeff0", // 33 digits
      "00112233445566778899AABBCCDDEEFF",  // upper case
      "00112233445566778899aabbccddeefg",  // not hex
      "",
  };
  for (const std::string_view r : refused) {
    EXPECT_EQ(parse_token_hex(r), std::nullopt) << r;
  }
}

} // namespace
} // namespace kestrum::protocol

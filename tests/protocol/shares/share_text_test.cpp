/*
 * Exercises the helpers that measure, fold and normalize share text, hash share entries into
 * fingerprints and print tokens as hex. Most tests walk a table whose expected UTF-8 is spelled
 * out as byte escapes. One width test instead builds its inputs by running candidate byte
 * sequences through the CP932 decoder and the UTF-8 stepper. Fingerprints are first pinned to
 * fixed values, then added and removed as terms of a 64-bit sum.
 */
#include "protocol/shares/share_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/cp932.hpp"
#include "encoding/utf8.hpp"

namespace kestrum::protocol {
namespace {

// The rows sit on both sides of each change of width: 0x80 counts one and 0x81 two, 0xFF60 two and
// 0xFF61 one, 0xFF9F one and 0xFFA0 two. A character that CP932 lacks, such as U+1F600, counts two
// as well.
TEST(ShareTextTest, Cp932CharWidth) {
  const struct {
    char32_t c;
    unsigned width;
  } cases[] = {
      {U'a', 1},   {0x00, 1},   {0x7F, 1},   {0x80, 1},   {0x81, 2},   {0xFF60, 2},
      {0xFF61, 1}, {0xFF76, 1}, {0xFF9F, 1}, {0xFFA0, 2}, {0x3042, 2}, {0x00E9, 2},
      {0x1F600, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cp932_char_width(c.c), c.width) << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

// Every character a CP932 text decodes to counts the bytes it took in that text: each
// single byte that decodes (ASCII, 0x80 as U+0080, the half-width katakana) one, each
// pair two. So a name's width is the length its client sent, and an imported value's
// the length it had in its file.
TEST(ShareTextTest, Cp932CharWidthCountsTheBytesOfEveryDecodedCharacter) {
  // The width of the one character `bytes` strictly decodes to; none when they do not
  // decode to exactly one.
  const auto width_of = [](const std::string& bytes) -> std::optional<unsigned> {
    const auto text = encoding::decode_cp932(bytes);
    // Empty text has to be turned away here, because the step below reads at offset 0.
    if (!text || text->empty()) {
      return std::nullopt;
    }
    const encoding::Utf8Step step = encoding::read_utf8_step(*text, 0);
    // A step that ends before the text does means the bytes held more than one character, and the
    // width of the first would be compared with the byte count of them all.
    if (step.length != text->size()) {
      return std::nullopt;
    }
    return cp932_char_width(step.code_point);
  };
  // The counts keep the loops honest: if nothing decoded, no width would be compared and the test
  // would still pass.
  int singles = 0;
  // The counter is wider than a byte on purpose: an 8-bit one could never exceed 0xFF and the loop
  // would not end.
  for (unsigned byte = 0; byte <= 0xFF; ++byte) {
    if (const auto width = width_of(std::string(1, static_cast<char>(byte)))) {
      EXPECT_EQ(*width, 1u) << std::hex << byte;
      ++singles;
    }
  }
  // 129 + 63 = 192 single bytes.
  EXPECT_EQ(singles, 0x81 + (0xDF - 0xA1 + 1)); // 00..80 and A1..DF
  int pairs = 0;
  for (unsigned lead = 0x81; lead <= 0xFC; ++lead) {
    if (lead >= 0xA0 && lead < 0xE0) {
      continue; // single bytes, no lead
    }
    // The range takes in 0x7F, which is no trail byte. Such pairs, and unassigned ones, fail to
    // decode and drop out through width_of.
    for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
      // Braces build a string of these two bytes; parentheses would take the first value as a
      // repeat count.
      const std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
      if (const auto width = width_of(pair)) {
        EXPECT_EQ(*width, 2u) << std::hex << lead << ' ' << trail;
        ++pairs;
      }
    }
  }
  // A lower bound, out of 60 leads times 189 trails = 11340 candidates, so the test does not
  // depend on the exact number of pairs assigned.
  EXPECT_GT(pairs, 7000);
}

// Only full-width digits and letters change, and their case is kept: U+FF43 less 0xFEE0 is 0x63, a
// plain c. The punctuation next to the ranges must come back byte for byte, and so must a cut-off
// sequence.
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

// Lower-casing applies to ASCII; other text is either kept unchanged or refused. One bad character
// refuses the whole keyword, so x followed by a full-width A yields an error and not "x".
// Full-width letters are not folded here, unlike in fold_fullwidth_alphanumerics.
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

// The hashed text is the name, a zero byte and the size in decimal digits. The digest's first
// byte, 05, becomes the top byte of the result, so the eight bytes are read big-endian. A change
// to either rule breaks these constants.
TEST(ShareTextTest, FingerprintGoldenValue) {
  // First eight bytes of SHA-256(61 00 31) = 05a9c569a185ac60...
  EXPECT_EQ(share_entry_fingerprint("a", 1), 0x05a9c569a185ac60ULL);
  // SHA-256 of the UTF-8 name, 0x00 and "18446744073709551615".
  EXPECT_EQ(share_entry_fingerprint("\xE6\x9B\xB2.mp3", std::numeric_limits<std::uint64_t>::max()),
            0x3aa3a506b3af38a8ULL);
  EXPECT_NE(share_entry_fingerprint("a", 1), share_entry_fingerprint("a", 10));
}

// The sum works modulo 2^64, which is what lets entries come and go in any order without a
// recount. Removal does not look for the entry: taking one from 0 wraps, and adding it back
// returns to 0.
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
  // A sum that starts from 0 and holds one entry equals that entry's own fingerprint.
  EXPECT_EQ(remove_share_fingerprint(ab, "a", 1), share_entry_fingerprint("b", 2));
}

TEST(ShareTextTest, TokenHex) {
  ShareToken ab;
  ab.fill(0xAB);
  EXPECT_EQ(format_token_hex(ab), "abababababababababababababababab");

  ShareToken counting;
  // Multiplying by 17 repeats the hex digit, so index 10 gives 170 = 0xaa and index 15 gives 255,
  // the most a byte holds. Distinct bytes reveal a wrong byte order; the 0xAB token above reveals
  // swapped digits within a byte.
  for (std::size_t i = 0; i < counting.size(); ++i)
    counting[i] = static_cast<std::uint8_t>(i * 17);
  const std::string text = format_token_hex(counting);
  EXPECT_EQ(text, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(parse_token_hex(text), counting);

  // Only the exact form that format_token_hex writes is read back, 32 lower-case digits, so a
  // token has a single spelling.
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

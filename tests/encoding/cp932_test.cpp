/*
 * Checks the CP932 encoder and decoder in their strict and lossy forms, first by tables of chosen
 * characters and damaged bytes, then by sweeps over single bytes, two-byte sequences and Unicode
 * code points. The tables show which rule broke; the sweeps pin the totals, so a changed mapping
 * table shows up even where no row names the character. Results are mostly compared as hex, which
 * keeps unprintable bytes readable in a failure.
 */
#include "encoding/cp932.hpp"

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "encoding/printing_test_support.hpp"
#include "encoding/utf8.hpp"

namespace kestrum::encoding {
namespace {

std::string utf8_of(char32_t code_point) {
  std::string out;
  append_utf8(out, code_point);
  return out;
}

// Malformed or empty text gives U+FFFD here instead of a failure, so callers pass text known to
// hold a character.
char32_t first_code_point(std::string_view text) {
  std::size_t pos = 0;
  return next_code_point(text, pos).value_or(U'\uFFFD');
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Text that maps to exactly these bytes and back.
struct RoundTripCase {
  std::string_view name;
  std::string_view text;
  std::string_view bytes;
};

// The row with a NUL states its length, as a view made from the bare literal would end at the NUL.
// The b after FA is written \x62 because a plain b would be read as one more digit of the hex
// escape.
constexpr RoundTripCase kRoundTrips[] = {
    {"empty", "", ""},
    {"ascii including backslash and tilde", "Hello, world \\ ~ \x7F", "Hello, world \\ ~ \x7F"},
    {"control bytes", std::string_view("\x00\x01\x1B", 3), std::string_view("\x00\x01\x1B", 3)},
    {"byte 0x80 is U+0080", "\xC2\x80", "\x80"},
    {"half-width katakana first and last", "\xEF\xBD\xA1\xEF\xBE\x9F", "\xA1\xDF"},
    {"half-width katakana word", "\xEF\xBD\xB1\xEF\xBD\xB2\xEF\xBD\xB3", "\xB1\xB2\xB3"},
    {"hiragana", "あん", "\x82\xA0\x82\xF1"},
    {"katakana", "アヴ", "\x83\x41\x83\x94"},
    {"JIS X 0208 kanji", "亜日本語", "\x88\x9F\x93\xFA\x96\x7B\x8C\xEA"},
    {"mixed with ascii", "a日b", "a\x93\xFA\x62"},
    {"full-width tilde and minus", "\xEF\xBD\x9E\xEF\xBC\x8D", "\x81\x60\x81\x7C"},
    {"full-width reverse solidus", "\xEF\xBC\xBC", "\x81\x5F"},
    {"NOT SIGN keeps its row-2 code", "\xEF\xBF\xA2", "\x81\xCA"},
    {"NEC row 13 circled one", "\xE2\x91\xA0", "\x87\x40"},
    {"NEC row 13 numero sign", "\xE2\x84\x96", "\x87\x82"},
    {"IBM extension small roman one", "\xE2\x85\xB0", "\xFA\x40"},
    {"IBM extension kanji", "\xE7\xBA\x8A", "\xFA\x5C"},
    {"last IBM extension cell", "\xE9\xBB\x91", "\xFC\x4B"},
};

TEST(Cp932, RoundTripsByTable) {
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    const auto encoded = encode_cp932(c.text);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(hex(*encoded), hex(c.bytes));
    // On text CP932 can hold, the lossy forms must agree with the strict ones byte for byte.
    EXPECT_EQ(hex(encode_cp932_lossy(c.text)), hex(c.bytes));
    const auto decoded = decode_cp932(c.bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(hex(*decoded), hex(c.text));
    EXPECT_EQ(hex(decode_cp932_lossy(c.bytes)), hex(c.text));
  }
}

// Bytes whose character the encoder writes elsewhere: the NEC-selected IBM rows and
// the duplicates of row 13 go back to their first position outside those rows.
struct DecodeElsewhereCase {
  std::string_view name;
  std::string_view bytes;
  std::string_view text;
  std::string_view reencoded;
};

// Several cells hold the same character but the encoder can write only one of them: ED 40 decodes
// to the kanji that goes back out as FA 5C. Comparing the new bytes with the original ones would
// therefore fail on these rows.
constexpr DecodeElsewhereCase kDecodeElsewhere[] = {
    {"NEC-selected kanji to IBM row", "\xED\x40", "\xE7\xBA\x8A", "\xFA\x5C"},
    {"last NEC-selected kanji to IBM row", "\xEE\xEC", "\xE9\xBB\x91", "\xFC\x4B"},
    {"NEC-selected roman numeral to IBM row", "\xEE\xEF", "\xE2\x85\xB0", "\xFA\x40"},
    {"NEC-selected NOT SIGN to row 2", "\xEE\xF9", "\xEF\xBF\xA2", "\x81\xCA"},
    {"IBM NOT SIGN to row 2", "\xFA\x54", "\xEF\xBF\xA2", "\x81\xCA"},
    {"row 13 approximately-equal to row 2", "\x87\x90", "\xE2\x89\x92", "\x81\xE0"},
};

TEST(Cp932, DuplicateCellsDecodeAndEncodeToTheirFirstPosition) {
  for (const auto& c : kDecodeElsewhere) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_cp932(c.bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(hex(*decoded), hex(c.text));
    const auto encoded = encode_cp932(*decoded);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(hex(*encoded), hex(c.reencoded));
  }
}

// Characters the encoder folds onto another character's code.
struct FoldCase {
  std::string_view name;
  std::string_view text;
  std::string_view bytes;
  std::string_view decoded;
};

// A fold loses the original character: U+00A5 is written as 5C, which reads back as a backslash,
// hence the separate column for the decoded text.
constexpr FoldCase kFolds[] = {
    {"yen sign to backslash", "\xC2\xA5", "\x5C", "\\"},
    {"overline to tilde", "\xE2\x80\xBE", "\x7E", "~"},
    {"minus sign to full-width hyphen-minus", "\xE2\x88\x92", "\x81\x7C", "\xEF\xBC\x8D"},
};

TEST(Cp932, EncoderFoldsByTable) {
  for (const auto& c : kFolds) {
    SCOPED_TRACE(c.name);
    const auto encoded = encode_cp932(c.text);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(hex(*encoded), hex(c.bytes));
    // Being encodable does not promise a round trip; the folded characters count as encodable too.
    EXPECT_TRUE(cp932_can_encode(first_code_point(c.text)));
    EXPECT_EQ(decode_cp932(*encoded).value_or("<error>"), c.decoded);
  }
}

// Malformed input: strict decode refuses, lossy decode writes one U+FFFD per error
// and reads an ASCII byte after a bad lead byte again.
struct BadBytesCase {
  std::string_view name;
  std::string_view bytes;
  // Owns its text because the rows build it by concatenation; a view would be left pointing at a
  // destroyed temporary.
  std::string lossy;
};

// Whether the second byte survives depends on its being ASCII: 82 31 gives U+FFFD and then "1",
// while 85 80 is swallowed whole and gives a single U+FFFD.
const BadBytesCase kBadBytes[] = {
    {"lone lead byte at the end", "\x82", std::string(kReplacement)},
    {"lead byte at the end after text", "\x82\xA0\x82", "あ" + std::string(kReplacement)},
    {"invalid ascii trail is read again", "\x82\x31", std::string(kReplacement) + "1"},
    {"control trail is read again", "\x82\x0A", std::string(kReplacement) + "\n"},
    {"DEL is not a trail", "\x82\x7F", std::string(kReplacement) + "\x7F"},
    {"unmapped pair with ascii trail", "\x85\x40", std::string(kReplacement) + "@"},
    {"unmapped pair with high trail", "\x85\x80", std::string(kReplacement)},
    {"byte above the trail range goes with the lead", "\x82\xFD", std::string(kReplacement)},
    {"user-defined lead with ascii trail", "\xF0\x3F", std::string(kReplacement) + "?"},
    {"unmapped IBM cell", "\xFC\x4C", std::string(kReplacement) + "L"},
    {"byte A0", "\xA0", std::string(kReplacement)},
    {"bytes FD FE FF", "\xFD\xFE\xFF",
     std::string(kReplacement) + std::string(kReplacement) + std::string(kReplacement)},
    {"error between text", "a\xFF\x62", "a" + std::string(kReplacement) + "b"},
};

TEST(Cp932, StrictAndReplacementDecodeOfBadBytes) {
  for (const auto& c : kBadBytes) {
    SCOPED_TRACE(c.name);
    const auto strict = decode_cp932(c.bytes);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), Cp932Error::InvalidCp932);
    EXPECT_EQ(hex(decode_cp932_lossy(c.bytes)), hex(c.lossy));
  }
}

// Text with characters CP932 cannot hold: strict encode refuses, lossy encode writes
// one "?" per scalar value (or per ill-formed UTF-8 subsequence).
struct UnrepresentableCase {
  std::string_view name;
  std::string_view text;
  std::string_view lossy;
};

// The count of "?" follows the ill-formed subsequences, not the bytes: the cut-off E3 81 is one,
// but ED A0 80 is three, since a surrogate's second byte cannot follow ED and each byte then
// stands alone.
constexpr UnrepresentableCase kUnrepresentable[] = {
    {"emoji between letters", "a😀b", "a?b"},
    {"one ? per non-BMP scalar", "\xF0\xA0\x80\x8B\xF0\x9F\x98\x80", "??"},
    {"emoji inside kanji", "日本\xF0\x9F\x98\x80語", "\x93\xFA\x96\x7B?\x8C\xEA"},
    {"latin small e acute", "\xC3\xA9", "?"},
    {"euro sign", "\xE2\x82\xAC", "?"},
    {"hangul syllable", "\xED\x95\x9C", "?"},
    {"user-defined area decodes but is not written", "\xEE\x80\x80", "?"},
    {"last private-use character of the area", "\xEE\x9D\x97", "?"},
    {"ill-formed lead byte", "\xFF", "?"},
    {"truncated sequence after text", "a\xE3\x81", "a?"},
    {"encoded surrogate", "\xED\xA0\x80", "???"},
};

TEST(Cp932, StrictAndLossyEncodeOfUnrepresentableText) {
  for (const auto& c : kUnrepresentable) {
    SCOPED_TRACE(c.name);
    const auto strict = encode_cp932(c.text);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), Cp932Error::UnrepresentableCp932);
    EXPECT_EQ(hex(encode_cp932_lossy(c.text)), hex(c.lossy));
  }
}

TEST(Cp932, LossyEncodeKeepsLongAsciiRunsAroundUnrepresentables) {
  const std::string run(100, 'x');
  const std::string text = run + "\xF0\x9F\x98\x80" + run + "\xC3\xA9" + run;
  EXPECT_EQ(encode_cp932_lossy(text), run + "?" + run + "?" + run);
}

TEST(Cp932, InputTooLargeIsRefusedBeforeReadingTheInput) {
  // The size alone decides; the bytes are never touched.
  static const char byte = 'a';
  // The view claims the largest possible size over a single byte, so an encoder that began
  // scanning before checking the size would read out of bounds.
  const std::string_view huge(&byte, std::numeric_limits<std::size_t>::max());
  const auto encoded = encode_cp932(huge);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error(), Cp932Error::InputTooLarge);
}

TEST(Cp932, ErrorTexts) {
  struct Case {
    Cp932Error error;
    std::string_view text;
    std::string_view debug;
  };
  constexpr Case kCases[] = {
      {Cp932Error::InvalidCp932, "input is not valid CP932", "InvalidCp932"},
      {Cp932Error::UnrepresentableCp932, "text contains a character that CP932 cannot represent",
       "UnrepresentableCp932"},
      {Cp932Error::InputTooLarge, "input is too large to encode", "InputTooLarge"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(error_text(c.error), c.text);
    EXPECT_EQ(error_debug(c.error), c.debug);
  }
}

// Every single byte either decodes on its own or is an error, by the byte grammar.
TEST(Cp932, EverySingleByte) {
  for (unsigned value = 0; value < 256; ++value) {
    SCOPED_TRACE(value);
    const std::string byte(1, static_cast<char>(value));
    const auto decoded = decode_cp932(byte);
    // 80 belongs with ASCII here: it decodes to U+0080, two bytes in UTF-8, and is not a lead
    // byte.
    if (value <= 0x80) {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, utf8_of(value));
    } else if (value >= 0xA1 && value <= 0xDF) {
      ASSERT_TRUE(decoded.has_value());
      // The katakana block is a plain offset: DF gives FF61 + 3E = U+FF9F.
      EXPECT_EQ(*decoded, utf8_of(0xFF61 + value - 0xA1));
    } else {
      EXPECT_FALSE(decoded.has_value());
      EXPECT_EQ(decode_cp932_lossy(byte), kReplacement);
    }
  }
}

// Every two-byte sequence that decodes gives one character that strict encode accepts
// and that comes back from its encoding unchanged.
TEST(Cp932, EveryMappedPairRoundTripsThroughItsCharacter) {
  std::size_t mapped = 0;
  std::size_t user_defined = 0;
  for (unsigned lead = 0x81; lead <= 0xFC; ++lead) {
    // A0 to DF never start a pair. Left in, B1 B2 would decode as two katakana and break the check
    // below that one pair gives one character.
    if (lead >= 0xA0 && lead < 0xE0) {
      continue;
    }
    for (unsigned trail = 0; trail < 256; ++trail) {
      const std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
      const auto decoded = decode_cp932(pair);
      if (!decoded) {
        continue;
      }
      SCOPED_TRACE(hex(pair));
      ++mapped;
      std::size_t pos = 0;
      const auto code_point = next_code_point(*decoded, pos);
      ASSERT_TRUE(code_point.has_value());
      // The whole decoded text must be used up by the first code point.
      ASSERT_EQ(pos, decoded->size()) << "one pair must give one character";
      ASSERT_GE(*code_point, 0x80u) << "a pair never decodes to ASCII";
      // E000 to E757 is 1880 code points, the number counted at the end. They leave the loop here
      // because the encoder refuses them and the checks below would fail.
      if (*code_point >= 0xE000 && *code_point <= 0xE757) {
        ++user_defined;
        ASSERT_FALSE(cp932_can_encode(*code_point)) << "the user-defined area is one-way";
        continue;
      }
      ASSERT_TRUE(cp932_can_encode(*code_point));
      const auto encoded = encode_cp932(*decoded);
      ASSERT_TRUE(encoded.has_value());
      ASSERT_EQ(encoded->size(), 2u);
      // Compares characters, not bytes, because a duplicate cell is re-encoded at another
      // position.
      ASSERT_EQ(decode_cp932(*encoded).value_or("<error>"), *decoded);
    }
  }
  // This counts pairs, not characters: the 7724 pairs hold only the 7326 distinct characters that
  // the next test counts, so 398 of them are repeats.
  EXPECT_EQ(mapped, 7724u + 1880u); // the jis0208 index plus the user-defined rows
  EXPECT_EQ(user_defined, 1880u);
}

// Every code point the encoder accepts decodes back to itself (save the three folds),
// strict encode agrees with cp932_can_encode and cp932_encoded_length, and lossy encode
// writes "?" for the rest.
TEST(Cp932, EveryEncodableCodePointRoundTrips) {
  std::size_t encodable = 0;
  for (char32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    // Surrogates are no scalar values and have no valid UTF-8 form, so they are left out before
    // any text is built from them.
    if (code_point >= 0xD800 && code_point <= 0xDFFF) {
      EXPECT_FALSE(cp932_can_encode(code_point));
      continue;
    }
    const std::string text = utf8_of(code_point);
    const auto encoded = encode_cp932(text);
    // A length of 0 means not encodable. That cannot be confused with a real length, since even
    // U+0000 takes one byte.
    if (encoded.has_value() ? cp932_encoded_length(code_point) != encoded->size()
                            : cp932_encoded_length(code_point) != 0) {
      // The first disagreement ends the test; going on could print a failure for each of more than
      // a million code points.
      ADD_FAILURE() << code_point_name(code_point) << ": cp932_encoded_length disagrees";
      return;
    }
    if (!cp932_can_encode(code_point)) {
      if (encoded.has_value() || encode_cp932_lossy(text) != "?") {
        ADD_FAILURE() << code_point_name(code_point) << " should be unrepresentable";
        return;
      }
      continue;
    }
    ++encodable;
    if (!encoded.has_value()) {
      ADD_FAILURE() << code_point_name(code_point) << " should encode";
      return;
    }
    // The folds must encode but are excused from coming back: U+2212 is written as 81 7C, which
    // decodes to U+FF0D.
    const bool folded = code_point == 0xA5 || code_point == 0x203E || code_point == 0x2212;
    if (!folded && decode_cp932(*encoded).value_or("<error>") != text) {
      ADD_FAILURE() << code_point_name(code_point) << " does not round-trip (bytes "
                    << hex(*encoded) << ")";
      return;
    }
  }
  // ASCII and U+0080, 63 half-width katakana, the 7326 distinct characters of the
  // index outside the NEC-selected rows, and the three folds.
  EXPECT_EQ(encodable, 129u + 63u + 7326u + 3u);
  // The first value past the end of Unicode, which the loop does not reach.
  EXPECT_FALSE(cp932_can_encode(0x110000));
}

} // namespace
} // namespace kestrum::encoding

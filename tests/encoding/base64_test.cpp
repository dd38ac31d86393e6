/*
 * Pins four Base64 codecs against fixed vectors, refusals and round trips: the padded standard
 * alphabet, the unpadded URL alphabet, the unpadded standard alphabet, and a URL decoder that
 * tolerates trailing padding. A decoder answers with an optional, so a refusal is nullopt and
 * stays distinct from an empty result. The tests share no state and can run in any order.
 */
#include "encoding/base64.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrum::encoding {
namespace {

TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The last two rows pass their length because the bytes need not be text: built from the bare
  // literal, the NUL row would come out empty. FB FF BF splits into the six-bit values 62, 63, 62,
  // 63, which reaches both symbols of the alphabet.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_base64(c.bytes), c.text);
    EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(static_cast<char>(i));
    const std::string text = encode_base64(bytes);
    // Every started group of three bytes takes four characters: 1 byte gives 4, 3 give 4, 4 give
    // 8.
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(decode_base64(text), bytes);
  }
}

TEST(Base64, RefusesAllButTheCanonicalForm) {
  // In "Zh==" the h is 33, binary 100001; one byte uses only its top two bits, so the low 0001
  // would be lost and two texts would mean the same byte.
  const char* const refused[] = {
      "Zg",       // padding missing
      "Zg=",      // padding short
      "Zm8",      // padding missing
      "Zh==",     // non-zero bits after the last byte
      "Zm9=",     // the same with one padding character
      "Zg==Zg==", // padding inside
      "Z===",     // too much padding
      "====",
      "Zm9v\n",    // line break
      "Zm9v YmFy", // white space
      " Zm9v",
      "Zm9v-_==",    // the URL-safe alphabet
      "Zm9vYmF\xc3", // a byte outside ASCII
  };
  for (const char* text : refused) {
    EXPECT_EQ(decode_base64(text), std::nullopt) << text;
  }
}

} // namespace
} // namespace kestrum::encoding

namespace kestrum::encoding {
namespace {

TEST(Base64Url, WritesUnpaddedAndReadsOnlyTheCanonicalForm) {
  EXPECT_EQ(encode_base64url(""), "");
  EXPECT_EQ(encode_base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(encode_base64url("foob"), "Zm9vYg");
  EXPECT_EQ(decode_base64url("Zm9vYg"), "foob");
  EXPECT_EQ(decode_base64url("-_8"), "\xfb\xff");
  // "Zm9vY" leaves one character after a full group, six bits, too few for a byte.
  for (const char* refused : {"Zm9vYg==", "Zm9vYh", "+/8", "Zm9vY", "Zm 9v"}) {
    EXPECT_EQ(decode_base64url(refused), std::nullopt) << refused;
  }
  for (std::size_t length = 0; length < 40; ++length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) {
      bytes.push_back(static_cast<char>(i * 37 + 11));
    }
    EXPECT_EQ(decode_base64url(encode_base64url(bytes)), bytes);
  }
}

TEST(Base64Unpadded, StandardAlphabetWithoutPaddingAndOnlyTheCanonicalForm) {
  EXPECT_EQ(encode_base64_unpadded(""), "");
  EXPECT_EQ(encode_base64_unpadded("\xfb\xff"), "+/8");
  EXPECT_EQ(encode_base64_unpadded("foob"), "Zm9vYg");
  EXPECT_EQ(decode_base64_unpadded("+/8"), "\xfb\xff");
  EXPECT_EQ(decode_base64_unpadded("Zm9vYmFy"), "foobar");
  for (const char* refused : {"Zm9vYg==", "Zm9vYh", "-_8", "Zm9vY", "Zm 9v"}) {
    EXPECT_EQ(decode_base64_unpadded(refused), std::nullopt) << refused;
  }
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(static_cast<char>(i));
    // Without padding n bytes take 4n/3 characters rounded up: 1 gives 2, 2 give 3, 3 give 4.
    EXPECT_EQ(encode_base64_unpadded(bytes),
              encode_base64(bytes).substr(0, (bytes.size() * 4 + 2) / 3));
    EXPECT_EQ(decode_base64_unpadded(encode_base64_unpadded(bytes)), bytes);
  }
}

TEST(Base64Url, TrailingPaddingOfAnyLengthIsDroppedBeforeTheStrictDecoder) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // Only padding at the end is dropped: "===" becomes the empty text, an inner "=" still refuses,
  // and "Zm9vY=" fails for the single character left over.
  const Case cases[] = {
      {"Zm9vYg==", "foob"},
      {"Zm9vYg", "foob"},
      {"Zm9vYg=====", "foob"},
      {"===", ""},
      {"", ""},
      {"Zm9v+g", std::nullopt},
      {"Zm9v/g", std::nullopt},
      {"Zm=9vYg", std::nullopt},
      {"Zm9vYh==", std::nullopt},
      {"Zm9vY=", std::nullopt},
      {"Zm9v Yg", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_url_safe_base64(c.text), c.bytes) << c.text;
  }
}

} // namespace
} // namespace kestrum::encoding

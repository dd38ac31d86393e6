#include "protocol/frames/session_text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "encoding/printing_test_support.hpp"

namespace kestrum::protocol {
namespace {

constexpr bool kUtf8 = true;
constexpr bool kCp932 = false;

using encoding::hex;

const std::string kFffd = "\xEF\xBF\xBD";

struct DecodeCase {
  std::string_view name;
  bool utf8;
  std::string_view bytes;
  std::optional<std::string> strict;
  std::string lossy;
};

const DecodeCase kDecodes[] = {
    {"utf8 empty", kUtf8, "", "", ""},
    {"cp932 empty", kCp932, "", "", ""},
    {"utf8 FF FE", kUtf8, "\xFF\xFE", std::nullopt, kFffd + kFffd},
    {"cp932 FF FE", kCp932, "\xFF\xFE", std::nullopt, kFffd + kFffd},
    {"utf8 passes valid text", kUtf8, "caf\xC3\xA9 あ", "caf\xC3\xA9 あ", "caf\xC3\xA9 あ"},
    {"cp932 hiragana", kCp932, "\x82\xA0", "あ", "あ"},
    {"cp932 bytes read as utf8", kUtf8, "\x82\xA0", std::nullopt, kFffd + kFffd},
    {"utf8 bytes read as cp932", kCp932, "\xE3\x81\x82", std::nullopt,
     "\xE7\xB8\xBA" + kFffd}, // E3 81 is a kanji pair; 82 is a lead at the end
    {"cp932 lead before ascii", kCp932, "\x82\x31", std::nullopt, kFffd + "1"},
};

TEST(SessionText, DecodeByTable) {
  for (const auto& c : kDecodes) {
    SCOPED_TRACE(c.name);
    const auto strict = decode_session_text(c.utf8, c.bytes);
    EXPECT_EQ(strict.has_value(), c.strict.has_value());
    if (strict && c.strict) {
      EXPECT_EQ(hex(*strict), hex(*c.strict));
    }
    EXPECT_EQ(hex(decode_session_text_lossy(c.utf8, c.bytes)), hex(c.lossy));
  }
}

// The view form gives the lossy decoding of every case above, and views the bytes
// themselves exactly when that decoding is the bytes unchanged.
TEST(SessionText, DecodeViewIsTheLossyDecodingAndViewsTheBytesWhenUnchanged) {
  struct ViewCase {
    std::string_view name;
    bool utf8;
    std::string_view bytes;
  };
  std::vector<ViewCase> cases;
  for (const auto& c : kDecodes) {
    cases.push_back({c.name, c.utf8, c.bytes});
  }
  cases.push_back({"cp932 ascii with control bytes", kCp932, "a\x01 \x7F~"});
  cases.push_back({"utf8 ascii", kUtf8, "good morning"});
  cases.push_back({"cp932 ascii longer than a word", kCp932, "sixteen letters."});
  cases.push_back({"cp932 kana after ascii", kCp932, "abcdefgh\xB1"});
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string storage;
    const std::string_view view = decode_session_text_view(c.utf8, c.bytes, storage);
    const std::string lossy = decode_session_text_lossy(c.utf8, c.bytes);
    EXPECT_EQ(hex(std::string(view)), hex(lossy));
    const bool unchanged = lossy == c.bytes;
    EXPECT_EQ(view.data() == c.bytes.data(), unchanged);
    EXPECT_EQ(view.data() == storage.data(), !unchanged);
  }
}

struct EncodeCase {
  std::string_view name;
  bool utf8;
  std::string_view text;
  std::optional<std::string_view> strict; // none: UnrepresentableCp932
  std::string_view lossy;
};

constexpr EncodeCase kEncodes[] = {
    {"utf8 empty", kUtf8, "", "", ""},
    {"cp932 empty", kCp932, "", "", ""},
    {"utf8 keeps what cp932 cannot hold", kUtf8, "a😀b", "a😀b", "a😀b"},
    {"cp932 refuses an emoji", kCp932, "a😀b", std::nullopt, "a?b"},
    {"utf8 kana", kUtf8, "あ", "\xE3\x81\x82", "\xE3\x81\x82"},
    {"cp932 kana and kanji", kCp932, "あ日", "\x82\xA0\x93\xFA", "\x82\xA0\x93\xFA"},
    {"cp932 yen sign", kCp932, "\xC2\xA5", "\x5C", "\x5C"},
};

TEST(SessionText, EncodeByTableInEveryForm) {
  for (const auto& c : kEncodes) {
    SCOPED_TRACE(c.name);
    const auto strict = encode_session_text_strict(c.utf8, c.text);
    const auto strict_bytes = encode_session_bytes_strict(c.text, c.utf8);
    if (c.strict) {
      ASSERT_TRUE(strict.has_value());
      ASSERT_TRUE(strict_bytes.has_value());
      EXPECT_EQ(hex(*strict), hex(*c.strict));
      EXPECT_EQ(hex(strict_bytes->view()), hex(*c.strict));
    } else {
      ASSERT_FALSE(strict.has_value());
      ASSERT_FALSE(strict_bytes.has_value());
      EXPECT_EQ(strict.error(), Cp932Error::UnrepresentableCp932);
      EXPECT_EQ(strict_bytes.error(), Cp932Error::UnrepresentableCp932);
    }
    EXPECT_EQ(hex(encode_session_text(c.utf8, c.text)), hex(c.lossy));
    EXPECT_EQ(hex(encode_session_bytes(c.text, c.utf8).view()), hex(c.lossy));
  }
}

} // namespace
} // namespace kestrum::protocol

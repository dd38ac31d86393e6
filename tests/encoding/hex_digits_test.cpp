#include "encoding/hex_digits.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum::encoding {
namespace {

// Bytes held as characters are taken as unsigned, so a byte above 0x7F writes as itself
// and not as a sign-extended value; the high half comes first.
TEST(HexDigits, WritesBytesAsLowerCaseHex) {
  EXPECT_EQ(lower_hex(std::string_view()), "");
  EXPECT_EQ(lower_hex(std::string_view("\x00\x0f\x7f\x80\xff", 5)), "000f7f80ff");
  EXPECT_EQ(lower_hex(std::array<std::uint8_t, 3>{0xAB, 0x01, 0xC0}), "ab01c0");
  std::string out = "id=";
  append_lower_hex(out, std::string_view("\x12\xfe", 2));
  EXPECT_EQ(out, "id=12fe");
}

// The sixteen digits of the lower-case formats and no other byte: not A-F, not the
// neighbours of either range, not a byte above 0x7F.
TEST(HexDigits, ALowerCaseDigitIsOneOfTheSixteen) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    EXPECT_EQ(is_lower_hex_digit(c), kDigits.find(c) != std::string_view::npos) << byte;
  }
}

// The texts the readers of tokens, hashes, keys, UUIDs and sealed values meet: either case
// where a reader takes only lower case, a text a digit or a byte off the length, and the
// characters just outside each range of digits, in the high and in the low half of a
// byte. The fixed-length reader takes exactly what the other reads as eight bytes.
TEST(HexDigits, ReadsTwoDigitsAByteOfTheCaseAsked) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::string> lower; // as HexCase::Lower reads it
    std::optional<std::string> either;
  };
  const std::string every("\x01\x23\x45\x67\x89\xab\xcd\xef");
  const std::string ends("\x00\xff\x7f\x80\xfe\x01\xff\x00", 8);
  const Case cases[] = {
      {"lower case", "0123456789abcdef", every, every},
      {"upper case", "0123456789ABCDEF", std::nullopt, every},
      {"one upper-case digit", "0123456789abcdeF", std::nullopt, every},
      {"the ends of a byte", "00ff7f80fe01ff00", ends, ends},
      {"a byte", "7f", "\x7f", "\x7f"},
      {"empty", "", "", ""},
      {"a digit short", "0123456789abcde", std::nullopt, std::nullopt},
      {"a digit over", "0123456789abcdef0", std::nullopt, std::nullopt},
      {"a byte short", "0123456789abcd", every.substr(0, 7), every.substr(0, 7)},
      {"a byte over", "0123456789abcdef00", every + '\0', every + '\0'},
      {"a lone digit", "7", std::nullopt, std::nullopt},
      {"g in a low half", "0123456789abcdeg", std::nullopt, std::nullopt},
      {"G in a high half", "0123456789abcdGf", std::nullopt, std::nullopt},
      {"before 0", "/123456789abcdef", std::nullopt, std::nullopt},
      {"after 9", "0123456789abcde:", std::nullopt, std::nullopt},
      {"before a", "`123456789abcdef", std::nullopt, std::nullopt},
      {"before A", "@123456789abcdef", std::nullopt, std::nullopt},
      {"a space", "0123456789abcde ", std::nullopt, std::nullopt},
      {"a sign", "+123456789abcdef", std::nullopt, std::nullopt},
      {"a NUL", std::string_view("0123456789abcde\0", 16), std::nullopt, std::nullopt},
      {"a byte above 0x7F", "0123456789abcde\xE6", std::nullopt, std::nullopt},
  };
  using Bytes = std::array<std::uint8_t, 8>;
  const auto as_eight = [](const std::optional<std::string>& text) -> std::optional<Bytes> {
    if (!text || text->size() != 8) {
      return std::nullopt;
    }
    Bytes bytes{};
    std::copy(text->begin(), text->end(), bytes.begin());
    return bytes;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_hex_text(c.text, HexCase::Lower), c.lower) << c.name;
    EXPECT_EQ(parse_hex_text(c.text, HexCase::Either), c.either) << c.name;
    EXPECT_EQ(parse_hex_bytes<8>(c.text, HexCase::Lower), as_eight(c.lower)) << c.name;
    EXPECT_EQ(parse_hex_bytes<8>(c.text, HexCase::Either), as_eight(c.either)) << c.name;
  }
}

} // namespace
} // namespace kestrum::encoding

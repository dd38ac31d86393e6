#include "encoding/hex_digits.hpp"

#include <array>
#include <cstdint>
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

} // namespace
} // namespace kestrum::encoding

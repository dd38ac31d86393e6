#include "protocol/frames/raw_frame_command.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(RawFrameCommand, Forms) {
  struct Case {
    std::string text;
    std::optional<RawFrameCommand> expected;
  };
  const auto raw = [](std::uint16_t type, std::string_view payload) {
    return std::optional<RawFrameCommand>(RawFrameCommand{type, payload});
  };
  const std::vector<Case> cases = {
      {">raw 205 bob hello there", raw(205, "bob hello there")},
      {">RAW 205 bob hi", raw(205, "bob hi")},
      {">rAw 205 bob hi", raw(205, "bob hi")},
      {">205 bob hi", raw(205, "bob hi")},
      {">raw 404 hello", raw(404, "hello")},
      {">404 hello", raw(404, "hello")},
      {">raw 215", raw(215, "")},
      {">215", raw(215, "")},
      {">215 ", raw(215, "")},
      {">raw +7 x", raw(7, "x")},
      {">raw 0205 x", raw(205, "x")},
      {">raw 65535 x", raw(65535, "x")},
      {">205 bob \"hi there\"", raw(205, "bob \"hi there\"")},
      {">raw 205 \"bob hi\"", raw(205, "bob hi")}, // a quoted payload ending the text
      {">205  two", raw(205, " two")},             // only one space separates
      // The raw form's type is a token: it may be quoted.
      {">raw \"205\" bob hi", raw(205, "bob hi")},
      {">raw \"205\"", raw(205, "")},
      {">raw \"205\" bob \"hi there\"", raw(205, "bob \"hi there\"")},
      // Not raw frames: ordinary text.
      {">", std::nullopt},
      {"> raw 205 x", std::nullopt},
      {"raw 205 x", std::nullopt},
      {">raw", std::nullopt},
      {">raw ", std::nullopt},
      {">raw 0 x", std::nullopt},
      {">0 x", std::nullopt},
      {">raw 70000 x", std::nullopt},
      {">70000 x", std::nullopt},
      {">raw 65536", std::nullopt},
      {">raw 99999999999999999999 x", std::nullopt},
      {">raw -5 x", std::nullopt},
      {">raw + x", std::nullopt},
      {">raw - x", std::nullopt},
      {">+7 x", std::nullopt},
      {">raw abc x", std::nullopt},
      {">raw 20a x", std::nullopt},
      {">raw \"20 5\" x", std::nullopt},
      {">raw \"bob\" 205 x", std::nullopt},
      {">\"205\" x", std::nullopt}, // the digit form's word is not a token
      {">raws 205 x", std::nullopt},
      {">me waves", std::nullopt},
      {">help", std::nullopt},
      {">raw\xe6\x9b\xb2 205 x", std::nullopt},
      {">raw 2\xef\xbc\x90\x35 x", std::nullopt}, // a full-width digit is not a digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.text + "]");
    EXPECT_EQ(parse_raw_frame_command(c.text), c.expected);
  }
}

TEST(RawFrameCommand, PayloadIsAViewIntoTheText) {
  const std::string text = ">raw 205 bob hi";
  const auto parsed = parse_raw_frame_command(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->payload.data(), text.data() + 9);
}

} // namespace
} // namespace kestrum::protocol

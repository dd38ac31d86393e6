/*
 * Checks the frames that greet a user after login: an acknowledgement, a version line and a server
 * line. The tests decode each frame and compare its payload, then go through the names and limits
 * for which no frames may be built at all.
 */
#include "login_welcome.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "protocol/frame.hpp"

namespace kestrum {
namespace {

// The payload of one encoded frame (its 4-byte header checked and dropped).
std::string payload_of(const protocol::SharedBytes& frame, std::uint16_t type) {
  const std::string_view bytes = frame.view();
  EXPECT_GE(bytes.size(), 4U);
  // Goes through unsigned char first, since a plain char of 0x80 or more may be negative and would
  // spoil the sums below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  // Both header fields have the low byte first. Type 621 is stored as 109 and 2, because 109 + 2 *
  // 256 = 621.
  EXPECT_EQ(byte(0) | (byte(1) << 8), bytes.size() - 4);
  EXPECT_EQ(byte(2) | (byte(3) << 8), type);
  return std::string(bytes.substr(4));
}

TEST(LoginWelcome, BuildsTheAcknowledgementAndTheTwoLines) {
  const auto same = build_login_welcome_frames("nap.example", "nap.example", true, 65535);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(payload_of(same->acknowledgement, 3), "anon@nap.example");
  EXPECT_EQ(payload_of(same->version_line, 621), "\tversion: KESTRUM-SERVER 1.3.20 [2026/11/05]");
  EXPECT_EQ(payload_of(same->server_line, 621), "server: nap.example");
  EXPECT_TRUE(same->further.empty());

  const auto two = build_login_welcome_frames("nap.example", "alias", true, 65535);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(payload_of(two->acknowledgement, 3), "anon@alias");
  // The brackets appear only when the two names differ. The acknowledgement uses the second name
  // alone.
  EXPECT_EQ(payload_of(two->server_line, 621), "server: nap.example [alias]");

  // CP932 sessions get CP932 bytes, "?" for what CP932 cannot carry.
  const auto cp932 = build_login_welcome_frames("招待\xF0\x9F\x98\x80", "招待\xF0\x9F\x98\x80", false, 65535);
  ASSERT_TRUE(cp932.has_value());
  // Each of the two characters becomes two bytes, and the four bytes of the emoji become a single
  // "?".
  EXPECT_EQ(payload_of(cp932->acknowledgement, 3), "anon@\x8F\xB5\x91\xD2?");
}

TEST(LoginWelcome, RefusesUnusableNamesAndOversizedFrames) {
  using Kind = LoginWelcomeError::Kind;
  struct Case {
    const char* name;
    std::string_view a;
    std::string_view b;
    std::size_t max_payload;
    Kind kind;
  };
  // The NUL row gives its length, as the literal would otherwise end at the NUL. "anon@a" has 6
  // bytes, so a limit of 5 is too small, and 65536 is one more than a two-byte length can hold.
  const Case cases[] = {
      {"empty name", "", "x", 100, Kind::InvalidName},
      {"empty second name", "x", "", 100, Kind::InvalidName},
      {"NUL", std::string_view("a\0b", 3), "x", 100, Kind::InvalidName},
      {"CR", "a\rb", "a\rb", 100, Kind::InvalidName},
      {"LF in second name", "a", "a\n", 100, Kind::InvalidName},
      // The version line alone is 44 bytes.
      {"version line over the limit", "a", "a", 43, Kind::FrameRefused},
      {"acknowledgement over the limit", "a", "a", 5, Kind::FrameRefused},
      {"limit beyond the wire's", "a", "a", 65536, Kind::FrameRefused},
  };
  for (const Case& c : cases) {
    const auto built = build_login_welcome_frames(c.a, c.b, true, c.max_payload);
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().kind, c.kind) << c.name;
  }
  // The smallest limit that works for these names, one above the refused 43.
  EXPECT_TRUE(build_login_welcome_frames("a", "a", true, 44).has_value());
  // A default error is therefore of kind InvalidName.
  EXPECT_EQ(error_text(LoginWelcomeError{}), "invalid server name");
  EXPECT_EQ(error_debug(LoginWelcomeError{}), "InvalidName");
}

} // namespace
} // namespace kestrum

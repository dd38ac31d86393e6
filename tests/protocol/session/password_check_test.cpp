#include "protocol/session/password_check.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(PasswordCheck, Decodes) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::optional<PasswordCheck> parsed; // none: Malformed
  };
  const std::vector<Case> cases = {
      {11, "joe secret", PasswordCheck{"joe", "secret"}},
      {11, "joe \"pass word\"", PasswordCheck{"joe", "pass word"}},
      {11, "joe secret extra words", PasswordCheck{"joe", "secret"}},
      {11, "joe \"\"", PasswordCheck{"joe", ""}},
      {11, "joe", std::nullopt},
      {11, "joe ", std::nullopt},
      {11, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto outcome = decode_password_check(frame_of(c.type, c.payload));
    if (c.parsed) {
      ASSERT_TRUE(outcome.is_parsed());
      EXPECT_EQ(outcome.value(), *c.parsed);
    } else {
      EXPECT_TRUE(outcome.is_malformed());
    }
  }
  EXPECT_TRUE(decode_password_check(frame_of(12, "joe secret")).is_not_this_type());
}

TEST(PasswordCheck, CopiesOutliveTheFrame) {
  std::optional<PasswordCheck> check;
  {
    const auto outcome = decode_password_check(frame_of(11, "joe secret"));
    check = outcome.value();
  }
  EXPECT_EQ(check->nick, "joe");
  EXPECT_EQ(check->password, "secret");
}

TEST(PasswordCheck, ReplyIsAnEmpty12) {
  EXPECT_EQ(encode_password_check_reply().view(), std::string("\x00\x00\x0c\x00", 4));
}

} // namespace
} // namespace kestrum::protocol

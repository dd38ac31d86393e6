#include "protocol/users/operator_command.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(OperatorCommand, ReadsTheUserLevelChange) {
  struct Case {
    std::string payload;
    std::optional<UserLevelChange> expected;
  };
  const std::vector<Case> cases = {
      {"joe moderator extra", UserLevelChange{"joe", "moderator"}},
      {"\"j o\" elite", UserLevelChange{"j o", "elite"}},
      {"花子 moderator", UserLevelChange{"花子", "moderator"}},
      {"joe", std::nullopt},
      {"joe ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_set_user_level(c.payload), c.expected);
  }
}

TEST(OperatorCommand, DecodesRedirectAndCycle) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    DecodeOutcome<FirstTokenSplit> expected;
  };
  const std::vector<Case> cases = {
      {821, "joe host 8888", FirstTokenSplit{"joe", "host 8888"}},
      {821, "joe host", Malformed{}},
      {821, "joe", Malformed{}},
      {821, "", Malformed{}},
      {822, "joe meta", FirstTokenSplit{"joe", "meta"}},
      {822, "joe \"a b\"", FirstTokenSplit{"joe", "a b"}},
      {822, "joe", Malformed{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const Frame frame = frame_of(c.type, c.payload);
    EXPECT_EQ(c.type == 821 ? decode_redirect_client(frame) : decode_cycle_client(frame),
              c.expected);
  }
  EXPECT_TRUE(decode_redirect_client(frame_of(822, "joe host 8888")).is_not_this_type());
  EXPECT_TRUE(decode_cycle_client(frame_of(821, "joe meta")).is_not_this_type());
}

} // namespace
} // namespace kestrum::protocol

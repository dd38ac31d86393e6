#include "protocol/users/targeted_command.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

enum class Result { NotThisType, Malformed, Parsed };

TEST(TargetedCommand, DecodesTheRegistration) {
  struct Case {
    const char* name;
    std::uint16_t type;
    std::string payload;
    Result result;
    std::string target = {};
    std::optional<std::string> second = {};
    std::optional<std::string> third = {};
    std::optional<std::string> fourth = {};
  };
  const std::vector<Case> cases = {
      {"five tokens", 10200, "alice pw mail x y", Result::Parsed, "alice", "pw", "mail", "x"},
      {"one token", 10200, "alice", Result::Parsed, "alice"},
      {"two tokens", 10200, "alice \"p w\"", Result::Parsed, "alice", "p w"},
      {"Japanese name and password", 10200, "花子 秘密の言葉", Result::Parsed, "花子", "秘密の言葉"},
      {"empty", 10200, "", Result::Malformed},
      {"other type", 8124, "alice", Result::NotThisType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame frame = frame_of(c.type, c.payload);
    const auto outcome = decode_register_user_request(frame);
    EXPECT_EQ(outcome.is_not_this_type(), c.result == Result::NotThisType);
    EXPECT_EQ(outcome.is_malformed(), c.result == Result::Malformed);
    if (c.result != Result::Parsed) {
      continue;
    }
    ASSERT_TRUE(outcome.is_parsed());
    const TargetedCommand& command = outcome.value();
    EXPECT_EQ(command.target, c.target);
    EXPECT_EQ(command.second, c.second);
    EXPECT_EQ(command.third, c.third);
    EXPECT_EQ(command.fourth, c.fourth);
    // The payload shares the frame's bytes rather than copying them.
    EXPECT_EQ(command.payload.data(), frame.payload.data());
    EXPECT_EQ(command.payload, c.payload);
  }
}

} // namespace
} // namespace kestrum::protocol

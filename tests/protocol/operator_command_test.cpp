#include "protocol/operator_command.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(OperatorCommand, DecodesUserLevelAndNuke) {
  const Frame level = frame_of(606, "joe moderator extra");
  EXPECT_EQ(decode_message_606(level), DecodeOutcome<UserLevelChange>(UserLevelChange{
                                           "joe", "moderator", "joe moderator extra"}));
  EXPECT_TRUE(decode_message_606(frame_of(606, "joe")).is_malformed());
  EXPECT_TRUE(decode_message_606(frame_of(606, "")).is_malformed());
  EXPECT_TRUE(decode_message_606(frame_of(611, "joe admin")).is_not_this_type());

  EXPECT_EQ(decode_message_611(frame_of(611, "joe")),
            DecodeOutcome<NukeRequest>(NukeRequest{"joe", "joe"}));
  EXPECT_TRUE(decode_message_611(frame_of(611, "")).is_malformed());
  EXPECT_TRUE(decode_message_611(frame_of(606, "joe")).is_not_this_type());
}

TEST(OperatorCommand, DecodesTheLinkForms) {
  EXPECT_EQ(decode_linked_message_611(frame_of(611, "srv1 joe")),
            (Linked<NukeRequest>{"srv1", {"joe", "joe"}}));
  EXPECT_EQ(decode_linked_message_606(frame_of(606, "srv1 joe elite")),
            (Linked<UserLevelChange>{"srv1", {"joe", "elite", "joe elite"}}));

  struct Case {
    const char* name;
    std::uint16_t type;
    std::string payload;
  };
  const std::vector<Case> absent = {
      {"no space", 611, "srv1"},
      {"empty prefix", 611, " joe"},
      {"nothing after the prefix", 611, "srv1 "},
      {"606 rest lacks a level", 606, "srv1 joe"},
  };
  for (const auto& c : absent) {
    SCOPED_TRACE(c.name);
    const Frame frame = frame_of(c.type, c.payload);
    EXPECT_FALSE(c.type == 611 ? decode_linked_message_611(frame).has_value()
                               : decode_linked_message_606(frame).has_value());
  }
  EXPECT_FALSE(decode_linked_message_611(frame_of(606, "srv1 joe")));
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
    EXPECT_EQ(c.type == 821 ? decode_message_821(frame) : decode_message_822(frame), c.expected);
  }
  EXPECT_TRUE(decode_message_821(frame_of(822, "joe host 8888")).is_not_this_type());
  EXPECT_TRUE(decode_message_822(frame_of(821, "joe meta")).is_not_this_type());
}

} // namespace
} // namespace kestrum::protocol

#include "protocol/users/ignore_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(IgnoreList, Table) {
  using Kind = IgnoreMessage::Kind;
  struct Case {
    MessageType type;
    std::string payload;
    DecodeOutcome<IgnoreMessage> outcome;
  };
  const std::vector<Case> cases = {
      {MessageType::IgnoreList, "anything here", IgnoreMessage{Kind::List, {}}},
      {MessageType::IgnoreClear, "", IgnoreMessage{Kind::Clear, {}}},
      {MessageType::IgnoreAdd, "joe", IgnoreMessage{Kind::Add, "joe"}},
      {MessageType::IgnoreRemove, "joe x", IgnoreMessage{Kind::Remove, "joe x"}},
      {MessageType::IgnoreAdd, "", Malformed{}},
      {MessageType::IgnoreRemove, "", Malformed{}},
      {MessageType::PrivateMessage, "joe", NotThisType{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wire(c.type));
    EXPECT_EQ(decode_ignore_message(frame_of(c.type, c.payload)), c.outcome);
  }
}

} // namespace
} // namespace kestrum::protocol

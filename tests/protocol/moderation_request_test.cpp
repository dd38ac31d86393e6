#include "protocol/moderation_request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(KillRequest, Decodes) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    DecodeOutcome<Message610> outcome;
  };
  const std::vector<Case> cases = {
      {610, "jerk", Message610{"jerk", "jerk"}},
      {610, "jerk flooding the channel", Message610{"jerk", "jerk flooding the channel"}},
      {610, "\"a b\" reason", Message610{"a b", "\"a b\" reason"}},
      {610, "", Malformed{}},
      {611, "jerk", NotThisType{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_message_610(frame_of(c.type, c.payload)), c.outcome)
        << c.type << " [" << c.payload << "]";
  }
}

TEST(KillRequest, LinkedForm) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::optional<Linked<Message610>> decoded;
  };
  const std::vector<Case> cases = {
      {610, "op jerk spam", Linked<Message610>{"op", {"jerk", "jerk spam"}}},
      {610, "op jerk", Linked<Message610>{"op", {"jerk", "jerk"}}},
      {610, "op ", std::nullopt}, // the rest has no token
      {610, " jerk", std::nullopt},
      {610, "op", std::nullopt},
      {753, "op jerk", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_linked_message_610(frame_of(c.type, c.payload)), c.decoded)
        << c.type << " [" << c.payload << "]";
  }
}

TEST(AlterPassword, Decodes) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    DecodeOutcome<Message753> outcome;
  };
  const std::vector<Case> cases = {
      {753, "a b c", Message753{"a", "b", "a b c"}},
      {753, "joe \"new pass\"", Message753{"joe", "new pass", "joe \"new pass\""}},
      {753, "joe", Malformed{}},
      {753, "joe ", Malformed{}},
      {753, "", Malformed{}},
      {701, "a b", NotThisType{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_message_753(frame_of(c.type, c.payload)), c.outcome)
        << c.type << " [" << c.payload << "]";
  }
}

TEST(AlterPassword, LinkedForm) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::optional<Linked<Message753>> decoded;
  };
  const std::vector<Case> cases = {
      {753, "op joe pw why", Linked<Message753>{"op", {"joe", "pw", "joe pw why"}}},
      {753, "op joe", std::nullopt}, // the rest has one token
      {753, " joe pw", std::nullopt},
      {753, "opjoepw", std::nullopt},
      {610, "op joe pw", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_linked_message_753(frame_of(c.type, c.payload)), c.decoded)
        << c.type << " [" << c.payload << "]";
  }
}

} // namespace
} // namespace kestrum::protocol

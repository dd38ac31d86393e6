#include "protocol/users/moderation_request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(AlterPassword, Decodes) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    DecodeOutcome<AlterPasswordRequest> outcome;
  };
  const std::vector<Case> cases = {
      {753, "a b c", AlterPasswordRequest{"a", "b", "a b c", true}},
      {753, "joe \"new pass\"", AlterPasswordRequest{"joe", "new pass", "joe \"new pass\"", false}},
      // A trailing space adds no token; a lone opening quote is an (empty) reason.
      {753, "joe pw ", AlterPasswordRequest{"joe", "pw", "joe pw ", false}},
      {753, "joe pw \"", AlterPasswordRequest{"joe", "pw", "joe pw \"", true}},
      {753, "joe", Malformed{}},
      {753, "joe ", Malformed{}},
      {753, "", Malformed{}},
      {701, "a b", NotThisType{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_alter_password(frame_of(c.type, c.payload)), c.outcome)
        << c.type << " [" << c.payload << "]";
  }
}

TEST(AlterPassword, LinkedForm) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::optional<Linked<AlterPasswordRequest>> decoded;
  };
  const std::vector<Case> cases = {
      {753, "op joe pw why", Linked<AlterPasswordRequest>{"op", {"joe", "pw", "joe pw why", true}}},
      {753, "op joe pw", Linked<AlterPasswordRequest>{"op", {"joe", "pw", "joe pw", false}}},
      {753, "op joe", std::nullopt}, // the rest has one token
      {753, " joe pw", std::nullopt},
      {753, "opjoepw", std::nullopt},
      {610, "op joe pw", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_linked_alter_password(frame_of(c.type, c.payload)), c.decoded)
        << c.type << " [" << c.payload << "]";
  }
}

} // namespace
} // namespace kestrum::protocol

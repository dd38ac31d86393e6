#include "protocol/session/user_ping.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(UserPing, Decodes) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    DecodeOutcome<UserPing> expected;
  };
  const std::vector<Case> cases = {
      {751, "joe", UserPing{"joe", std::nullopt, 751}},
      {751, "joe pingall srv 7", UserPing{"joe", "pingall srv 7", 751}},
      {752, "joe 12", UserPing{"joe", "12", 752}},
      {752, "", Malformed{}},
      {753, "joe", NotThisType{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_ping_message(frame_of(c.type, c.payload)), c.expected);
  }
}

TEST(UserPing, Encodes) {
  struct Case {
    std::optional<Frame> frame;
    std::optional<std::string> payload; // none: nothing built
    std::uint16_t type = 0;
  };
  const std::vector<Case> cases = {
      {encode_ping_message(751, "joe", std::nullopt), "joe", 751},
      {encode_ping_message(752, "joe", "12"), "joe 12", 752},
      {encode_ping_message(750, "joe", std::nullopt), std::nullopt},
      {encode_pingall_request("joe", "#chan", 7), "joe pingall #chan 7", 751},
      {encode_pingall_request("joe", "", 4294967295u), "joe pingall  4294967295", 751},
      {encode_pingall_request("", "#chan", 7), std::nullopt},
      {encode_pingall_request("joe", "#chan", 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.value_or("<none>"));
    ASSERT_EQ(c.frame.has_value(), c.payload.has_value());
    if (c.frame) {
      EXPECT_EQ(c.frame->message_type, c.type);
      EXPECT_EQ(c.frame->payload, *c.payload);
    }
  }
}

TEST(UserPing, RecognisesTheServerPong) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    bool pong;
  };
  const std::vector<Case> cases = {
      {752, "server", true},   {752, "SERVER", true},   {752, "SeRvEr", true},
      {752, "server ", false}, {752, " server", false}, {752, "serve", false},
      {751, "server", false},  {752, "", false},        {752, "servers", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(is_server_pong(frame_of(c.type, c.payload)), c.pong);
  }
}

} // namespace
} // namespace kestrum::protocol

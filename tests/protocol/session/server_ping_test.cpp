#include "protocol/session/server_ping.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(ServerPing, Decodes) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    DecodeOutcome<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {750, "irc.example", std::string_view("irc.example")},
      {750, "srv later tokens ignored", std::string_view("srv")},
      {750, "\"my server\" 5", std::string_view("my server")},
      {750, "", Malformed{}},
      {751, "srv", NotThisType{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_server_ping(Frame{c.type, SharedBytes::copy_of(c.payload)}), c.expected);
  }
}

TEST(ServerPing, Encodes) {
  EXPECT_EQ(encode_server_ping("srv x", 100)->view(), std::string("\x05\x00\xEE\x02srv x", 9));
  EXPECT_EQ(encode_server_ping("srv", 2),
            std::unexpected(FrameCodecError::payload_too_large(3, 2)));
}

} // namespace
} // namespace kestrum::protocol

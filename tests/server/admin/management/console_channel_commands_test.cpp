// The refusal text a channel operation keeps from a command's replies: the first error
// message that reads in the console's encoding, nothing else.

#include "admin/management/console_channel_commands.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/decoded_frames.hpp"

namespace kestrum {
namespace {

protocol::SharedBytes reply_frame(std::uint16_t type, const std::string& payload) {
  return protocol::SharedBytes::freeze(testing::frame_bytes(type, payload));
}

TEST(ConsoleChannelRefusal, TheFirstReadableErrorMessageIsKept) {
  const std::string cp932_only = "\x83\x65\x83\x58\x83\x67"; // "テスト" in CP932
  const std::vector<protocol::SharedBytes> replies = {
      reply_frame(403, "#room Server not an error"),
      reply_frame(404, cp932_only),
      reply_frame(404, "channel exists"),
      reply_frame(404, "later refusal"),
  };
  EXPECT_EQ(first_channel_refusal(replies, true), "channel exists");
  EXPECT_EQ(first_channel_refusal(replies, false), "テスト");
  EXPECT_EQ(first_channel_refusal(std::vector{reply_frame(403, "x")}, true), std::nullopt);
  EXPECT_EQ(first_channel_refusal({}, true), std::nullopt);
}

} // namespace
} // namespace kestrum

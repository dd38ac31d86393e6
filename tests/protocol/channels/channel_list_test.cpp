/*
 * Checks the exact bytes of channel list entries and of the end marker, and the error for an entry
 * over the payload limit.
 */
#include "protocol/channels/channel_list.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(ChannelList, EncodesEntriesAndEnd) {
  EXPECT_EQ(encode_plain_channel_list_entry("#c", 7, "the topic", 100)->view(),
            std::string("\x0E\x00\x6A\x02#c 7 the topic", 18));
  // An empty topic still leaves the space after the count, making 5 payload bytes.
  EXPECT_EQ(encode_plain_channel_list_entry("#c", 0, "", 100)->view(),
            std::string("\x05\x00\x6A\x02#c 0 ", 9));
  EXPECT_EQ(encode_plain_channel_list_end(100)->view(), std::string("\x00\x00\x69\x02", 4));
  // "#c 10 t" is 7 bytes, over the limit of 5.
  EXPECT_EQ(encode_plain_channel_list_entry("#c", 10, "t", 5),
            std::unexpected(FrameCodecError::payload_too_large(7, 5)));
}

} // namespace
} // namespace kestrum::protocol

/*
 * Checks the entries and the end marker of the full channel list as exact bytes. An entry is one
 * line of fields separated by single spaces with the topic last, so the quoting of the topic and
 * the place of empty fields decide whether a reader can split it again.
 */
#include "protocol/channels/full_channel_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(FullChannelList, EntryTopicForms) {
  struct Case {
    std::string topic;
    std::string written;
  };
  // A topic that is empty or only whitespace is written as an empty quoted pair, so the last field
  // is still visible. One with a space inside gets quotes, and a single word goes out bare.
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"   ", "\"\""},
      {"\t", "\"\""},
      {"hello world", "\"hello world\""},
      {"hello", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    // The numbers are the largest that fit in 64, 8 and 16 bits, so a narrowing or signed
    // conversion on the way to text would show.
    const FullChannelListEntry entry{"#chat", 18446744073709551615ull, 1, 255, 65535, c.topic};
    const auto encoded = encode_channel_list_entry(entry, 1000);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->view().substr(2, 2), std::string("\x3c\x03", 2)); // type 828
    EXPECT_EQ(encoded->view().substr(kFrameHeaderSize),
              "#chat 18446744073709551615 1 255 65535 " + c.written);
  }
}

TEST(FullChannelList, EntryKeepsItsPositionsWithAnEmptyName) {
  const auto encoded = encode_channel_list_entry({"", 0, 0, 0, 0, "t"}, 1000);
  ASSERT_TRUE(encoded);
  // The leading space marks the empty name. Without it the first number would be read as the name
  // and every later field would shift by one.
  EXPECT_EQ(encoded->view().substr(kFrameHeaderSize), " 0 0 0 0 t");
}

TEST(FullChannelList, EndAndLimit) {
  // The end marker has no payload, so its length is zero; 3b 03 is type 827, one below the
  // entries.
  EXPECT_EQ(encode_channel_list_end().view(), std::string("\x00\x00\x3b\x03", 4));
  // The payload "#chat 1 0 0 0 topic" takes 19 bytes and the limit is 10, so no frame is made.
  EXPECT_FALSE(encode_channel_list_entry({"#chat", 1, 0, 0, 0, "topic"}, 10));
}

} // namespace
} // namespace kestrum::protocol

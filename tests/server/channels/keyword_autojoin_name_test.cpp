#include "channels/keyword_autojoin_name.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(KeywordFileChannels, BaseNameAfterThePrefixUpToTheLastDot) {
  const std::vector<std::string> files = {
      "C:\\share\\#anime.txt", "#.txt", "#", "a#b.txt", "/music/#x.y.z", "#plain", "#anime.mp3",
  };
  EXPECT_EQ(keyword_file_channels(files, "#"),
            (std::vector<std::string>{"anime", "x.y", "plain", "anime"}));
  EXPECT_TRUE(keyword_file_channels(files, "%").empty());
  // The prefix is matched in the base name only, byte for byte, at its start.
  const std::vector<std::string> joins = {
      "share/my_join_music.mp3", "join_dir/music.mp3", "share/Join_music.mp3", "share/join_",
      "share/join_music",
  };
  EXPECT_EQ(keyword_file_channels(joins, "join_"), (std::vector<std::string>{"music"}));
}

} // namespace
} // namespace kestrum

#include "channels/keyword_autojoin_name.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace kestrum {
namespace {

TEST(KeywordAutojoinName, TakesTheNameAfterTheKeyword) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"C:\\share\\join_music.mp3", "music"},
      {"share/join_music", "music"},
      {"join_a.b.c", "a"},
      {"share/join_.mp3", std::nullopt},
      {"share/join_", std::nullopt},
      {"share/my_join_music.mp3", std::nullopt},
      {"join_dir/music.mp3", std::nullopt},
      {"share/Join_music.mp3", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyword_autojoin_name(c.path, "join_"), c.name) << c.path;
  }
}

} // namespace
} // namespace kestrum

namespace kestrum {
namespace {

TEST(KeywordFileChannels, BaseNameAfterThePrefixUpToTheLastDot) {
  const std::vector<std::string> files = {
      "C:\\share\\#anime.txt", "#.txt", "#", "a#b.txt", "/music/#x.y.z", "#plain", "#anime.mp3",
  };
  EXPECT_EQ(keyword_file_channels(files, "#"),
            (std::vector<std::string>{"anime", "x.y", "plain", "anime"}));
  EXPECT_TRUE(keyword_file_channels(files, "%").empty());
}

} // namespace
} // namespace kestrum

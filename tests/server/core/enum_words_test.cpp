#include "core/enum_words.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

enum class Colour : std::uint8_t { Red, Green, Blue };

constexpr std::array<std::string_view, 3> kColourWords{"red", "green", "blue"};

TEST(EnumWordsTest, AValueGivesItsWordAndOneBeyondTheTableTheFallback) {
  EXPECT_EQ(enum_word(kColourWords, Colour::Red), "red");
  EXPECT_EQ(enum_word(kColourWords, Colour::Blue), "blue");
  EXPECT_EQ(enum_word(kColourWords, Colour::Green, "unknown"), "green");
  // One past the last word, and the largest number the enum holds.
  EXPECT_EQ(enum_word(kColourWords, static_cast<Colour>(3)), "");
  EXPECT_EQ(enum_word(kColourWords, static_cast<Colour>(255), "unknown"), "unknown");
  static_assert(enum_word(kColourWords, Colour::Green) == "green");
}

TEST(EnumWordsTest, AWordGivesItsValueOnlyWhenItMatchesExactly) {
  EXPECT_EQ(enum_of_word<Colour>(kColourWords, "red"), Colour::Red);
  EXPECT_EQ(enum_of_word<Colour>(kColourWords, "blue"), Colour::Blue);
  // Another letter case, a prefix, a trailing space and the empty text name no value.
  for (const std::string_view word : {"Red", "re", "red ", ""}) {
    EXPECT_EQ(enum_of_word<Colour>(kColourWords, word), std::nullopt) << word;
  }
  static_assert(enum_of_word<Colour>(kColourWords, "green") == Colour::Green);
}

} // namespace
} // namespace kestrum

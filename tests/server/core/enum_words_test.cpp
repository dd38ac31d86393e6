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
  struct Case {
    std::string_view word;
    std::optional<Colour> value;
  };
  const Case cases[] = {
      {"red", Colour::Red},
      {"blue", Colour::Blue},
      {"Red", std::nullopt},
      {"re", std::nullopt},
      {"red ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enum_of_word<Colour>(kColourWords, c.word), c.value) << c.word;
  }
  static_assert(enum_of_word<Colour>(kColourWords, "green") == Colour::Green);
}

} // namespace
} // namespace kestrum

#include "encoding/space_words.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum::encoding {
namespace {

// Only the first 0x20 cuts: an empty word before a leading space, an empty rest after a
// trailing one, and tabs, further spaces and UTF-8 bytes stay inside the parts.
TEST(SpaceWords, TheFirstSpaceCutsTheText) {
  struct Case {
    std::string_view text;
    std::string_view word;
    std::optional<std::string_view> rest; // none: no space
  };
  const Case cases[] = {
      {"", "", std::nullopt},
      {"nick", "nick", std::nullopt},
      {"nick hello world", "nick", "hello world"},
      {"nick  two spaces", "nick", " two spaces"},
      {" leading", "", "leading"},
      {"trailing ", "trailing", ""},
      {"tab\there next", "tab\there", "next"},
      {"\xE3\x81\x82 \xE3\x81\x84", "\xE3\x81\x82", "\xE3\x81\x84"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_word(c.text), c.word) << c.text;
    const std::optional<WordAndRest> parts = split_first_word(c.text);
    ASSERT_EQ(parts.has_value(), c.rest.has_value()) << c.text;
    EXPECT_EQ(after_first_word(c.text), c.rest.value_or("")) << c.text;
    if (parts) {
      EXPECT_EQ(parts->word, c.word) << c.text;
      EXPECT_EQ(parts->rest, *c.rest) << c.text;
      // Views into the text, so a caller can tell where the rest begins.
      EXPECT_EQ(parts->rest.data(), c.text.data() + c.word.size() + 1) << c.text;
    }
  }
  static_assert(first_word(">kick nick") == ">kick");
}

} // namespace
} // namespace kestrum::encoding

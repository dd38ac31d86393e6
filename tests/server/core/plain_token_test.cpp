/*
 * Checks that a text is accepted as a token only when it is present, non-empty, valid UTF-8 and
 * free of white space and control characters, ASCII or not.
 */
#include "core/plain_token.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(PlainToken, KeepsOnlyNonEmptyTextsWithoutSpaceOrControl) {
  struct Case {
    std::optional<std::string> text;
    bool kept;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"node-1.example", true},
      {"\xE6\x97\xA5\xE6\x9C\xAC", true},
      {"a b", false},
      {"a\tb", false},
      {"a\xE3\x80\x80" "b", false}, // U+3000
      {"a\xC2\xA0" "b", false},     // U+00A0
      {"a\x7F", false},
      {"a\xC2\x85", false}, // U+0085: control and white space
      {"a\xC3", false},     // not UTF-8
  };
  for (const Case& c : cases) {
    const auto kept = plain_token(c.text);
    EXPECT_EQ(kept.has_value(), c.kept) << c.text.value_or("<none>");
    if (c.kept) {
      // An accepted text comes back unchanged, so non-ASCII letters survive byte for byte.
      EXPECT_EQ(kept, c.text);
    }
  }
}

} // namespace
} // namespace kestrum

#include "core/wildcard_pattern.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(WildcardPattern, Cases) {
  struct Case {
    std::string_view text;
    std::string_view pattern;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{
           {"Alice", "a*E", true},
           {"alice", "a?", false},
           {"", "**", true},
           {"", "", true},
           {"", "?", false},
           {"anything", "*", true},
           {"abcbcd", "a*bcd", true},   // backtracks past the first "bc"
           {"abcbce", "a*bcd", false},
           {"ÄBC", "ä?c", true},        // Unicode lower-casing, one character per '?'
           {"aXb", "a?b*", true},
           {"a\xff", "a?", true},      // an invalid byte is one character
           {"a\xff", "a\xfe", false},
       }) {
    SCOPED_TRACE(::testing::Message() << c.text << " ~ " << c.pattern);
    EXPECT_EQ(matches_wildcard_pattern(c.text, c.pattern), c.matches);
  }
}

} // namespace
} // namespace kestrum

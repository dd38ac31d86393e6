#include "guild/name_pattern_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(NamePatternList, ShortEntriesAreTagsLongerOnesFragments) {
  struct Case {
    std::vector<std::string> entries;
    std::string name;
    bool matches;
  };
  const Case cases[] = {
      {{"ab", "xyz"}, "Nick(AB)", true}, // the name is folded first
      {{"ab", "xyz"}, "nickab", false},  // a short entry matches only as a tag
      {{"ab", "xyz"}, "abby", false},
      {{"ab", "xyz"}, "(ab)", true},
      {{"ab", "xyz"}, "fooXYZ", true}, // a longer entry matches anywhere
      {{"ab", "xyz"}, "x(y)z", false},
      {{"AB"}, "nick(ab)", false}, // entries are compared as stored
      {{"AB"}, "nick(AB)", false},
      {{"a"}, "bob(a)", true},
      {{"a"}, "bob(ab)", false},
      {{"\xE9\x9B\x91\xE8\xAB\x87"},
       "nick(\xE9\x9B\x91\xE8\xAB\x87)",
       true}, // two characters, six bytes
      {{"\xE9\x9B\x91\xE8\xAB\x87"}, "\xE9\x9B\x91\xE8\xAB\x87nick", false},
      {{"\xC3\xA9t\xC3\xA9"}, "\xC3\x89T\xC3\x89-fan", true}, // ÉTÉ folds to été
      {{}, "anything", false},
      {{"zz", "abc"}, "xabcx", true}, // any entry may hit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NamePatternList(c.entries).matches(c.name), c.matches) << c.name;
  }
}

} // namespace
} // namespace kestrum

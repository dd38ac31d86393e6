#include "persistence/names/list_filters.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using namespace std::string_literals;

TEST(NameKeys, OnlyShortNamesWithoutNulOrLineBreaksHaveALowerCasedKey) {
  struct Case {
    std::string name;
    bool keyable;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"Alice", true, "alice"},
      {"", false, ""},
      {std::string(33, 'a'), false, std::string(33, 'a')},
      {std::string(32, 'B'), true, std::string(32, 'b')},
      {"nul\0name"s, false, "nul\0name"s},
      {"line\nfeed", false, "line\nfeed"},
      {"carriage\rreturn", false, "carriage\rreturn"},
      {"\xC3\x84rger", true, "\xC3\x84rger"}, // only ASCII letters are lowered
      {"\xEF\xBC\xA1", true, "\xEF\xBC\xA1"}, // a fullwidth letter stays as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_keyable_name(c.name), c.keyable) << c.name;
    EXPECT_EQ(name_key(c.name), c.key) << c.name;
  }
}

} // namespace
} // namespace kestrum

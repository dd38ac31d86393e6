#include "channels/channel_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using namespace std::string_literals;

TEST(NextDistinctValidName, YieldsTheUsableNamesOtherThanTheExcludedOne) {
  const std::vector<std::string> names = {
      "",
      std::string(33, 'x'), // too long even though it is not the excluded name
      "Me",                 // the excluded name in another letter case
      "ok1",
      "nul\0byte"s,
      "line\nfeed",
      "carriage\rreturn",
      std::string(32, 'y'),
      "ME",
      "\xC3\x89lan", // non-ASCII letters are not lowered, and are allowed
  };
  std::span<const std::string> rest(names);
  std::vector<std::string> yielded;
  while (auto name = next_distinct_valid_name(rest, "me")) {
    yielded.push_back(*name);
  }
  EXPECT_EQ(yielded, (std::vector<std::string>{"ok1", std::string(32, 'y'), "\xC3\x89lan"}));
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(next_distinct_valid_name(rest, "me"), std::nullopt);
}

} // namespace
} // namespace kestrum

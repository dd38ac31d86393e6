#include "protocol/name_list.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(NameList, ReadsValidNamesToTheEnd) {
  const std::string longest(kMaxListNameBytes, 'a');
  const std::vector<std::string_view> items = {"alpha", "srv-1.example_net", longest};
  NameListReader list(items);
  for (const std::string_view item : items) {
    const auto next = next_valid_name(list);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, item);
  }
  const auto end = next_valid_name(list);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, std::nullopt);
  EXPECT_FALSE(list.failed());
}

TEST(NameList, FirstInvalidItemEndsTheList) {
  const std::string too_long(kMaxListNameBytes + 1, 'a');
  for (const std::string_view bad : {std::string_view(""), std::string_view(too_long),
                                     std::string_view("a b"), std::string_view("a/b"),
                                     std::string_view("caf\xc3\xa9")}) {
    SCOPED_TRACE(bad);
    const std::vector<std::string_view> items = {"ok", bad, "after"};
    NameListReader list(items);
    EXPECT_EQ(**next_valid_name(list), "ok");
    EXPECT_EQ(next_valid_name(list), std::unexpected(NameListError::InvalidName));
    EXPECT_TRUE(list.failed());
    const auto ended = next_valid_name(list); // "after" is never read
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->has_value());
  }
  EXPECT_EQ(error_text(NameListError::InvalidName), "list item is not a valid name");
  EXPECT_EQ(error_debug(NameListError::InvalidName), "InvalidName");
}

} // namespace
} // namespace kestrum::protocol

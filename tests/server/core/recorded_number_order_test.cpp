/*
 * Checks that names are sorted in place by their recorded number, with ties and unrecorded names
 * left in the order they came.
 */
#include "core/recorded_number_order.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(RecordedNumberOrder, SortsStablyWithUnrecordedNamesLast) {
  const std::map<std::string, std::uint64_t, std::less<>> recorded = {
      {"carol", 1}, {"alice", 5}, {"bob", 5}};
  std::vector<std::string> names = {"x", "bob", "y", "alice", "carol"};
  order_by_recorded_number(names, recorded);
  // Both bob and alice hold 5, so bob stays first as in the input, although the map iterates alice
  // first.
  EXPECT_EQ(names, (std::vector<std::string>{"carol", "bob", "alice", "x", "y"}));

  std::vector<std::string> unrecorded = {"d", "b", "c", "a"};
  order_by_recorded_number(unrecorded, {});
  EXPECT_EQ(unrecorded, (std::vector<std::string>{"d", "b", "c", "a"}));
}

} // namespace
} // namespace kestrum

#include "channels/channel.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/channels/channel_test_support.hpp"

namespace kestrum {
namespace {

TEST(Channel, OperatorRights) {
  const struct {
    std::uint64_t min_level;
    std::vector<std::string> operators;
    std::string nick;
    std::uint64_t level;
    bool rights;
  } cases[] = {
      // Moderators and above: the level alone decides, the list is not consulted.
      {3, {"mod"}, "mod", 2, false},
      {2, {}, "mod", 2, true},
      {1, {}, "admin", 3, true},
      {5, {}, "console", 5, true},
      {5, {"elite"}, "elite", 4, false},
      // Leeches and Users: the operator list, compared after Unicode lower-casing.
      {1, {"Bob"}, "bob", 1, true},
      {1, {"bob"}, "BOB", 0, true},
      {1, {"alice", "bob"}, "carol", 1, false},
      {0, {}, "bob", 1, false},
      {1, {"\xC3\x84rger"}, "\xC3\xA4RGER", 1, true},          // A / a with diaeresis
      {1, {"\xCE\x9F\xCE\xA3"}, "\xCE\xBF\xCF\x83", 1, true},  // sigma folds per code point
      {1, {"\xCE\x9F\xCF\x82"}, "\xCE\xBF\xCF\x83", 1, false}, // final sigma is its own letter
      {1, {"\xEF\xBC\xA2ob"}, "\xEF\xBD\x82OB", 1, true},      // full-width B / b
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nick);
    const Channel channel = testing::channel_with_operators("#c", c.operators, c.min_level);
    EXPECT_EQ(channel.has_operator_rights(c.nick, c.level), c.rights);
  }
}

} // namespace
} // namespace kestrum

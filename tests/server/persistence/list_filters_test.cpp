#include "persistence/list_filters.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using namespace std::string_literals;
using Strings = std::vector<std::string>;

TEST(CollectNameKeys, KeepsOneLowerCasedKeyPerQualifyingName) {
  const Strings names = {
      "Alice",
      "alice",
      "",
      std::string(33, 'a'),
      std::string(32, 'B'),
      "nul\0name"s,
      "line\nfeed",
      "carriage\rreturn",
      "\xC3\x84rger", // only ASCII letters are lowered
      "Zed",
  };
  const NameKeySet expected = {"alice", std::string(32, 'b'), "\xC3\x84rger", "zed"};
  EXPECT_EQ(collect_name_keys(names), expected);
  // Byte order: the 0xC3 lead byte sorts after every ASCII key.
  EXPECT_EQ(*collect_name_keys(names).rbegin(), "\xC3\x84rger");
}

} // namespace
} // namespace kestrum

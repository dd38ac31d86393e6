/*
 * Tests the parser of the find payload and the writer of the end line, which are joined by the
 * root that the parser returns.
 */
#include "protocol/hash_find_request.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(HashFindRequest, AcceptsOnlyTheExactFindForm) {
  const std::string hex(64, 'a');
  struct Row {
    std::string payload;
    bool parsed;
  };
  // One space and exactly 64 hex digits of either case are needed, with nothing after them.
  const Row rows[] = {
      {"find " + hex, true},
      {"find " + std::string(64, 'F'), true},
      {"find  " + hex, false},
      {"find " + hex + " ", false},
      {"find " + hex.substr(1), false},
      {"find " + hex.substr(1) + "g", false},
      {"attach " + hex, false},
      {"", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_hash_find_request(row.payload).has_value(), row.parsed) << row.payload;
  }
}

TEST(HashFindRequest, EndLineWritesTheRootInLowerCase) {
  const auto root = parse_hash_find_request("find 0123456789ABCDEF" + std::string(48, '0'));
  ASSERT_TRUE(root.has_value());
  // Two digits make one byte, so digits 14 and 15, EF, land in byte 7.
  EXPECT_EQ((*root)[0], 0x01);
  EXPECT_EQ((*root)[7], 0xEF);
  EXPECT_EQ(format_hash_find_end_line(*root, 0), "end 0123456789abcdef" + std::string(48, '0') + " 0");
}

} // namespace
} // namespace kestrum::protocol

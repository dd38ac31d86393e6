/*
 * Checks how a path is quoted and escaped for printing, including control characters and bytes
 * that are not valid UTF-8.
 */
#include "startup/vantrel_inventory_command.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum {
namespace {

using namespace std::string_literals;

TEST(VantrelInventoryPrinter, PathsInTheirDebugForm) {
  // The s suffix keeps the NUL, where a plain literal would end. The bytes C2 85 decode to one
  // character, U+0085, but a lone FF decodes to none and is shown as a byte.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b.txt", "\"a/b.txt\""},
      {"back\\slash \"q\"", "\"back\\\\slash \\\"q\\\"\""},
      {"t\tr\rn\nz\0"s, "\"t\\tr\\rn\\nz\\0\""},
      {"bell\x07 del\x7f c1\xc2\x85", "\"bell\\u{7} del\\u{7f} c1\\u{85}\""},
      {"\xe3\x81\x82 \xff", "\"\xe3\x81\x82 \\x{ff}\""},
  };
  for (const auto& [path, debug] : cases) {
    EXPECT_EQ(path_debug_text(path), debug);
  }
}

} // namespace
} // namespace kestrum

#include "protocol/users/ignore_list_reply.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

// The wire bytes of each item; "<empty>" for an empty item.
std::vector<std::string> wire_of(const std::vector<std::optional<SharedBytes>>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    out.push_back(item ? std::string(item->view()) : "<empty>");
  }
  return out;
}

TEST(IgnoreListReply, BuildsTheItemsToQueue) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    bool utf8;
    std::size_t max_payload;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, false, 100, {frame_bytes(320, "0")}},
      {"names then count",
       {"joe", "ann"},
       true,
       100,
       {frame_bytes(321, "joe"), frame_bytes(321, "ann"), frame_bytes(320, "2")}},
      {"CP932 conversion",
       {"テスト"},
       false,
       100,
       {frame_bytes(321, "\x83\x65\x83\x58\x83\x67"), frame_bytes(320, "1")}},
      {"UTF-8 kept", {"テスト"}, true, 100, {frame_bytes(321, "テスト"), frame_bytes(320, "1")}},
      // U+1F600 has no CP932 form: the listing stops at the second name.
      {"unconvertible second name",
       {"joe", "\xF0\x9F\x98\x80", "ann"},
       false,
       100,
       {frame_bytes(321, "joe"), "<empty>"}},
      {"name over the limit", {"jo", "joseph"}, true, 3, {frame_bytes(321, "jo"), "<empty>"}},
      {"count over the limit", {}, true, 0, {"<empty>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire_of(build_ignore_list_reply(c.names, c.utf8, c.max_payload)), c.items);
  }
}

} // namespace
} // namespace kestrum::protocol

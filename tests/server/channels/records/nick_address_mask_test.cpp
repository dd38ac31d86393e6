/*
 * Tests lists of "nick!address" masks against a nick and an optional IPv4 address, then the glob
 * matcher by itself. One mask that fits is enough, and within a mask either half may match; a nick
 * half of just "*" does not count, or every address mask would match everybody.
 */
#include "channels/records/nick_address_mask.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

constexpr std::uint32_t kAt10_0_3_4 = (10U << 24) | (3U << 8) | 4U;

TEST(NickAddressMask, MatchesNickOrAddress) {
  struct Case {
    const char* name;
    std::vector<std::string> masks;
    std::string nick;
    std::optional<std::uint32_t> ipv4;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"star bang star matches nobody", {"*!*"}, "alice", kAt10_0_3_4, false},
      {"nick in other case", {"ALICE"}, "alice", std::nullopt, true},
      {"nick glob", {"al*e!nothing"}, "Alice", std::nullopt, true},
      {"address glob, any nick", {"*!10.0.*"}, "bob", kAt10_0_3_4, true},
      {"address glob without an address", {"*!10.0.*"}, "bob", std::nullopt, false},
      {"address glob elsewhere", {"*!10.1.*"}, "bob", kAt10_0_3_4, false},
      {"question mark on a one-byte nick", {"?"}, "x", std::nullopt, true},
      {"question mark on a longer nick", {"?"}, "xy", std::nullopt, false},
      {"one character ignoring case", {"X"}, "x", std::nullopt, true},
      {"one character against an empty nick", {"?"}, "", std::nullopt, false},
      {"whole text must be covered", {"ali"}, "alice", std::nullopt, false},
      {"later mask matches", {"bob", "*!*.4"}, "alice", kAt10_0_3_4, true},
      {"no masks", {}, "alice", kAt10_0_3_4, false},
      {"only the first bang splits", {"*!10.0.3.4!x"}, "a", kAt10_0_3_4, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches_nick_or_address_mask(c.masks, c.nick, c.ipv4), c.matches) << c.name;
  }
}

TEST(NickAddressMask, GlobIsPerByte) {
  // The first star takes "XX", "?" takes "Y" and the last star takes nothing.
  EXPECT_TRUE(ascii_glob_matches("a*b?c*", "aXXbYc"));
  EXPECT_TRUE(ascii_glob_matches("*", ""));
  EXPECT_FALSE(ascii_glob_matches("?", ""));
  EXPECT_FALSE(ascii_glob_matches("\xC3\x84", "\xC3\xA4")) << "no folding beyond ASCII";
  EXPECT_TRUE(ascii_glob_matches("??", "\xC3\xA4")) << "? is one byte";
}

} // namespace
} // namespace kestrum

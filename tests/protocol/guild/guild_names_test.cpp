/*
 * Checks the rules for server labels and guild names against tables of accepted and refused texts.
 * A label is limited twice, by characters and by bytes, and may hold well-formed UTF-8, while a
 * guild name ends at 63 bytes and refuses a non-ASCII letter. The tests share no state.
 */
#include "protocol/guild/guild_names.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(ServerLabel, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The character limit is 16, so the mixed row fails with 1 + 16 = 17 characters although it
  // takes only 3 + 16 = 19 bytes. A lone hyphen is refused while two pass. The NUL row gives its
  // length of 5 because the string would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"a", true},
      {"main-hub", true},
      {"--", true},
      {std::string(16, 'x'), true},
      // 16 three-byte characters: 48 bytes, within both limits.
      {[] {
         std::string s;
         for (int i = 0; i < 16; ++i) {
           s += "\xE3\x81\x82";
         }
         return s;
       }(),
       true},
      {"", false},
      {"-", false},
      {std::string(17, 'x'), false},
      // 17 characters of one byte each after 16 valid ones of several bytes.
      {std::string("\xE3\x81\x82") + std::string(16, 'y'), false},
      {"two words", false},
      {"say\"hi\"", false},
      {"name(1)", false},
      {"a)", false},
      {"tab\there", false},
      {std::string("nul\0x", 5), false},
      {"del\x7F", false},
      {"bad\xC3", false},      // cut-off sequence
      {"\xED\xA0\x80", false}, // surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_server_label(c.text), c.valid);
  }
}

TEST(ServerLabel, ByteLimitCountsBeforeCharacters) {
  // 16 four-byte characters make 64 bytes; one more byte breaks the byte limit first.
  std::string label;
  for (int i = 0; i < 16; ++i) {
    label += "\xF0\x9F\x98\x80";
  }
  EXPECT_TRUE(is_valid_server_label(label));
  EXPECT_FALSE(is_valid_server_label(label + "a"));
}

TEST(GuildNames, GuildName) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"peer_1.example-net", true}, {std::string(63, 'g'), true}, {std::string(64, 'g'), false},
      {"", false},                  {"a b", false},               {"a\xC3\xA4", false},
      {"a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_guild_name(c.text), c.valid) << c.text;
  }
}

} // namespace
} // namespace kestrum::protocol

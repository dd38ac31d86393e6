/*
 * Checks the text rules for ban masks with tables of inputs and expected results. A ban is a pair
 * of a user mask and an address mask, where "*" stands for a side that names nothing. The first
 * tests bring one side to its stored form and hold a mask against a name or an address. The later
 * ones split a typed target into the pair, judge which pairs are usable and join a pair into a
 * key. No database is involved.
 */
#include "persistence/access/ban_masks.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using Side = BanMaskSide;

// Both sides are trimmed and lower-cased, and absent, empty or blank text becomes "*". Only the
// address side goes further: two to four groups of stars collapse to "*" while five stay, and an
// IPv6 prefix loses its host bits, so 2001:DB8:0:0::1/32 gives 2001:db8::/32.
TEST(BanMasks, NormalizeBanMaskPart) {
  struct Case {
    std::optional<std::string> text;
    Side side;
    std::string expected;
  };
  const std::vector<Case> cases{
      {std::nullopt, Side::UserName, "*"},
      {std::nullopt, Side::Address, "*"},
      {"", Side::UserName, "*"},
      {" \t\u3000", Side::UserName, "*"}, // Unicode white space only
      {" * ", Side::Address, "*"},
      {" Alice ", Side::UserName, "alice"},
      {"\u00C9LODIE", Side::UserName, "\u00E9lodie"},
      {"*.*", Side::Address, "*"},
      {"*.*.*", Side::Address, "*"},
      {"*.*.*.*", Side::Address, "*"},
      {"*.*", Side::UserName, "*.*"},
      {"*.*.*.*.*", Side::Address, "*.*.*.*.*"},
      {"10.0.*", Side::Address, "10.0.*"},
      {"10.0.0.1", Side::Address, "10.0.0.1"},
      {"10.0.0.0/8", Side::Address, "10.0.0.0/8"},
      {"2001:DB8:0:0::1", Side::Address, "2001:db8::1"},
      {"2001:DB8:0:0::1/32", Side::Address, "2001:db8::/32"},
      {"2001:DB8:0:0::1/32", Side::UserName, "2001:db8:0:0::1/32"},
      {"2001:db8:*", Side::Address, "2001:db8:*"},
  };
  for (const Case& c : cases) {
    // Absent text is passed as no value rather than as an empty string, so both inputs are tested.
    // The view points into the case, which outlives the call.
    const std::optional<std::string_view> text =
        c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(normalize_ban_mask_part(text, c.side), c.expected) << c.text.value_or("<absent>");
  }
}

// No value means the text is not an IPv6 address or prefix, even when it is a good IPv4 mask. A
// /48 keeps the first three 16-bit groups, so 2001:db8:ffff:1::5/48 loses the 1 and the 5. Leading
// zeros in the length are read, but a sign or a value over 128 is refused.
TEST(BanMasks, NormalizeAddressMaskAcceptsIpv6Only) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"2001:db8::1", "2001:db8::1"},
      {" 2001:0DB8::0001 ", "2001:db8::1"},
      {"2001:db8::1/64", "2001:db8::/64"},
      {"2001:db8:ffff:1::5/48", "2001:db8:ffff::/48"},
      {"2001:db8::1/0128", "2001:db8::1/128"},
      {"::/0", "::/0"},
      {"2001:db8::1/129", std::nullopt},
      {"2001:db8::1/+64", std::nullopt},
      {"2001:db8::1/", std::nullopt},
      {"2001:db8::1/64/1", std::nullopt},
      {"2001:db8::1 /64", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"10.0.0.0/8", std::nullopt},
      {"10.0.0.1-10.0.0.5", std::nullopt},
      {"2001:db8:*", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(normalize_address_mask(text), expected) << text;
  }
}

// The pattern must cover the whole text. For abcb against a*b the star has to grow past the first
// b, or the trailing cb would be left over. A text that is itself "*" does not match "?", although
// it is one character.
TEST(BanMasks, WildcardMatches) {
  struct Case {
    const char* text;
    const char* pattern;
    bool matches;
  };
  const std::vector<Case> cases{
      {"SpamBot", "spam*", true},
      {"eggs", "spam*", false},
      {"alice", "ALICE", true},
      {"alice", "al?ce", true},
      {"alce", "al?ce", false},
      {"alice", "*", false}, // a lone asterisk matches nothing
      {"*", "*x", false},
      {"*", "?", false},
      {"", "", true},
      {"", "**", true},
      {"abc", "a*b*c*", true},
      {"aXbXbXc", "a*b*c", true},
      {"abcb", "a*b", true},
      {"abcd", "a*b", false},
      {"\u00E9lodie", "\u00C9L?DIE", true},
      {"\u65E5\u672C", "?\u672C", true}, // "?" is one character, not one byte
      {"10.0.3.7", "10.0.*", true},
      {"10.1.3.7", "10.0.*", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard_matches(c.text, c.pattern), c.matches) << c.text << " ~ " << c.pattern;
  }
}

TEST(BanMasks, BanAddressMatches) {
  struct Case {
    const char* address;
    const char* mask;
    bool matches;
  };
  const std::vector<Case> cases{
      // IPv6 address and prefix masks.
      {"2001:db8:ffff::5", "2001:db8::/32", true},
      {"2001:db9::5", "2001:db8::/32", false},
      {"10.0.0.1", "2001:db8::/32", false},
      {"2001:db8::1", "2001:db8::1", true},
      {"2001:DB8:0::1", "2001:db8::1", true},
      {"2001:db8::2", "2001:db8::1", false},
      {"not an address", "2001:db8::/32", false},
      // IPv4 ranges, bounds included.
      {"10.0.0.7", "10.0.0.5-10.0.0.9", true},
      {"10.0.0.5", "10.0.0.5-10.0.0.9", true},
      {"10.0.0.9", "10.0.0.5-10.0.0.9", true},
      {"10.0.0.10", "10.0.0.5-10.0.0.9", false},
      {"9.255.255.255", "10.0.0.0-10.255.255.255", false},
      // IPv4 prefixes.
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.0.0.0/40", false},
      {"::ffff:10.1.2.3", "10.0.0.0/8", false},
      // Globs over the address text.
      {"10.0.3.7", "10.0.*", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.10", "10.0.0.1", false},
      {"10.0.0.1", "*", false},
      {"*", "*", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ban_address_matches(c.address, c.mask), c.matches) << c.address << " in " << c.mask;
  }
}

TEST(BanMasks, ParseBanMask) {
  struct Case {
    std::string target;
    BanMaskPair expected;
  };
  const std::vector<Case> cases{
      {"10.0.0.1", {"*", "10.0.0.1"}},
      {"Alice", {"alice", "*"}},
      {"Alice!10.0.*", {"alice", "10.0.*"}},
      {" *.*.* ", {"*", "*"}},
      {"alice!", {"alice", "*"}},
      {"!10.0.0.1", {"*", "10.0.0.1"}},
      {"alice!*.*", {"alice", "*"}},
      {"a!b!c", {"a", "b!c"}}, // split at the first "!" only
      {"Élodie", {"élodie", "*"}},
      {"10.0.0.5-10.0.0.9", {"*", "10.0.0.5-10.0.0.9"}},
      {"10.0.?.*", {"*", "10.0.?.*"}},
      // An IPv4 network names addresses, so it bans them rather than a user name.
      {"10.0.0.0/8", {"*", "10.0.0.0/8"}},
      {"10.0.0.0/33", {"10.0.0.0/33", "*"}},
      {"2001:DB8:0:0::1/32", {"*", "2001:db8::/32"}},
      {"Bob!2001:DB8::1", {"bob", "2001:db8::1"}},
      {"2001:db8:*", {"2001:db8:*", "*"}}, // no canonical IPv6 form: a name
      {"host.example", {"host.example", "*"}},
      {"", {"*", "*"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ban_mask(c.target), c.expected) << c.target;
  }
}

// A mask of 50 characters is usable and one of 51 is not, on either side. The explicit length 5
// keeps the NUL and the x in the bob case; without it the string would end at the NUL.
TEST(BanMasks, MasksThatCouldMatchSomeone) {
  const std::string n50(50, 'n');
  const std::string n51(51, 'n');
  const std::vector<std::pair<BanMaskPair, bool>> cases{
      {{n50, "*"}, true},
      {{"*", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"}, true},
      {{"\xe3\x82\xab", "10.0.*"}, true}, // kana
      {{n51, "*"}, false},
      {{"*", n51}, false},
      {{std::string(51, '*'), "*"}, false}, // stars too: no mask is longer than a name
      {{std::string("bob\0x", 5), "*"}, false},
      {{"bad guy", "*"}, false},
      {{"a\tb", "*"}, false},
      {{"a\x7f", "*"}, false},
      {{"*", "10.0.0.1\n"}, false},
  };
  for (const auto& [masks, usable] : cases) {
    EXPECT_EQ(ban_masks_can_match(masks), usable)
        << masks.user_mask.size() << " " << masks.address_mask;
  }
}

TEST(BanMasks, LooksLikeAddressMaskAndHasAddress) {
  struct Case {
    std::string text;
    bool address_like;
    bool has_address;
  };
  const std::vector<Case> cases{
      {"10.0.0.1", true, false}, // a single IPv4 address and a glob: older peers read them
      {"10.0.*", true, false},
      {"10.0.0.1-10.0.0.9", true, true},
      {"10.0.0.0/8", true, true},
      {"10.0.0.0/+8", true, true},
      {"*!10.3.0.1-10.3.0.9", false, true},
      {"10.0.0.0/33", false, false},
      {"10.0.*/8", false, false},
      {"a.b", false, false},
      {"2001:db8::1", true, true},
      {"2001:db8::/32", true, true},
      {"2001:db8:*", false, false},
      {"alice", false, false},
      {"\"alice!2001:db8::1\"", false, true},
      {" alice!2001:db8::/48 ", false, true},
      {"2001:db8::1!alice", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_like_address_mask(c.text), c.address_like) << c.text;
    EXPECT_EQ(ban_mask_has_address(c.text), c.has_address) << c.text;
  }
}

// Both sides are normalised before they are joined with "!", and a side without a value still
// gives "*", so different spellings of one ban share a key.
TEST(BanMasks, MakeBanKey) {
  EXPECT_EQ(make_ban_key("Alice", std::nullopt), "alice!*");
  EXPECT_EQ(make_ban_key("ALICE", ""), "alice!*");
  EXPECT_EQ(make_ban_key(std::nullopt, "*.*.*"), "*!*");
  EXPECT_EQ(make_ban_key("", " 10.0.* "), "*!10.0.*");
  EXPECT_EQ(make_ban_key("bob", "2001:DB8::1/32"), "bob!2001:db8::/32");
}

} // namespace
} // namespace kestrum

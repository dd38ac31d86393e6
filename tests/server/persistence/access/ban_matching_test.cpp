#include "persistence/access/ban_matching.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

constexpr std::int64_t kBanCheckNow = 1'700'000'000;

// A ban whose reason names it, so that a test can tell which one applied.
LinkBanRow ban(std::string name, std::optional<std::string> user,
               std::optional<std::string> address, std::int64_t expires_at = 0) {
  LinkBanRow row;
  row.reason = std::move(name);
  row.user_mask = std::move(user);
  row.address_mask = std::move(address);
  row.expires_at = expires_at;
  row.admin = "op";
  return row;
}

// The name of the ban that applies, or "-" when none does.
std::string applied(const std::vector<LinkBanRow>& snapshot, std::string_view user,
                    std::string_view address, std::int64_t now = kBanCheckNow) {
  const auto match = find_matching_ban(snapshot, user, address, now);
  return match ? match->reason : "-";
}

TEST(BanMatching, MatchesByEitherSide) {
  const std::vector<LinkBanRow> spam{ban("spam", "spam*", std::nullopt)};
  EXPECT_EQ(applied(spam, "SpamBot", "192.0.2.1"), "spam");
  EXPECT_EQ(applied(spam, "eggs", "192.0.2.1"), "-");

  const std::vector<LinkBanRow> network{ban("net", std::nullopt, "10.0.0.0/8")};
  EXPECT_EQ(applied(network, "anybody", "10.1.2.3"), "net");
  EXPECT_EQ(applied(network, "anybody", "11.1.2.3"), "-");

  // Both masks: either side matches; an empty or "*" side never matches.
  const std::vector<LinkBanRow> both{ban("both", "alice", "10.0.0.1")};
  EXPECT_EQ(applied(both, "ALICE", "192.0.2.1"), "both");
  EXPECT_EQ(applied(both, "bob", "10.0.0.1"), "both");
  EXPECT_EQ(applied(both, "bob", "10.0.0.2"), "-");
  const std::vector<LinkBanRow> blank{ban("blank", "", "*")};
  EXPECT_EQ(applied(blank, "*", "*"), "-");
  EXPECT_EQ(applied(blank, "", ""), "-");

  const std::vector<LinkBanRow> v6{ban("v6", std::nullopt, "2001:DB8::/32")};
  EXPECT_EQ(applied(v6, "x", "2001:db8:1::1"), "v6");
  EXPECT_EQ(applied(v6, "x", "10.0.0.1"), "-");
}

TEST(BanMatching, ExpiryBoundaries) {
  struct Case {
    std::int64_t expires_at;
    bool applies;
  };
  const std::vector<Case> cases{
      {0, true}, // never expires
      {kBanCheckNow + 1, true},
      {kBanCheckNow, true},      // expiring this second still applies
      {kBanCheckNow - 1, false}, // one second in the past
      {1, false},
      {-1, false}, // a negative expiry is skipped
      {INT64_MIN, false},
      {INT64_MAX, true},
  };
  for (const Case& c : cases) {
    const std::vector<LinkBanRow> snapshot{ban("b", "alice", std::nullopt, c.expires_at)};
    EXPECT_EQ(applied(snapshot, "alice", "10.0.0.1"), c.applies ? "b" : "-") << c.expires_at;
  }
}

TEST(BanMatching, FirstMatchInSnapshotOrderWins) {
  const std::vector<LinkBanRow> snapshot{
      ban("expired", "alice", std::nullopt, kBanCheckNow - 1), // skipped, not a match
      ban("other", "bob", std::nullopt),
      ban("by-address", std::nullopt, "10.0.0.*"),
      ban("by-name", "al*", std::nullopt),
  };
  EXPECT_EQ(applied(snapshot, "alice", "10.0.0.9"), "by-address");
  EXPECT_EQ(applied(snapshot, "alice", "192.0.2.1"), "by-name");
  EXPECT_EQ(applied({}, "alice", "10.0.0.9"), "-"); // no snapshot
}

TEST(BanMatching, MatchCarriesNormalisedMasksAndDefaults) {
  LinkBanRow record = ban("", " Spam* ", std::nullopt, kBanCheckNow + 60);
  record.admin = "";
  record.banned_at = 5;
  record.last_attempt = 6;
  record.using_value = "u";
  record.tries = 7;
  const auto match = find_matching_ban(std::vector{record}, "spammer", "::1", kBanCheckNow);
  ASSERT_TRUE(match.has_value());
  const LinkBanRow expected{
      .admin = "?",
      .using_value = "u",
      .reason = "n/a",
      .user_mask = "spam*",
      .address_mask = "*",
      .banned_at = 5,
      .expires_at = kBanCheckNow + 60,
      .last_attempt = 6,
      .tries = 7,
  };
  EXPECT_EQ(*match, expected);
}

// A stored ban that applies takes the same form: every field but the id carried, and
// only an empty mask, admin or reason replaced.
TEST(BanMatching, AppliedFormOfAStoredBan) {
  const BanRecord stored{std::string(16, '\x01'), "spam*", "10.0.0.0/8", "op", 5, 9, 6, "u", 7,
                         "flood"};
  const LinkBanRow carried{"op", "u", "flood", "spam*", "10.0.0.0/8", 5, 9, 6, 7};
  struct Case {
    const char* name;
    void (*empty)(BanRecord&);
    void (*shown)(LinkBanRow&);
  };
  const std::vector<Case> cases{
      {"nothing empty", [](BanRecord&) {}, [](LinkBanRow&) {}},
      {"user mask", [](BanRecord& b) { b.user_mask.clear(); },
       [](LinkBanRow& r) { r.user_mask = "*"; }},
      {"address mask", [](BanRecord& b) { b.address_mask.clear(); },
       [](LinkBanRow& r) { r.address_mask = "*"; }},
      {"admin", [](BanRecord& b) { b.admin.clear(); }, [](LinkBanRow& r) { r.admin = "?"; }},
      {"reason", [](BanRecord& b) { b.reason.clear(); }, [](LinkBanRow& r) { r.reason = "n/a"; }},
  };
  for (const Case& c : cases) {
    BanRecord ban = stored;
    c.empty(ban);
    LinkBanRow expected = carried;
    c.shown(expected);
    EXPECT_EQ(applied_ban_row(std::move(ban)), expected) << c.name;
  }
}

TEST(BanMatching, IsIpv6BanAddress) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"2001:db8::1", false},   // a canonical address
      {"2001:db8::/32", false}, // a prefix
      {"2001:db8:*", true},         {"  \"2001:db8:*\"  ", true},
      {"2001:DB8:?:*", true},       {"spam!2001:db8:*", true},
      {"spam!2001:db8::1", false},  {"\"spam!2001:db8:*\"", true},
      {"spam!10.0.*", false},       {"10.0.*", false},           // IPv4 pattern: no colon
      {"10.0.0.1", false},          {"name:with:colons", false}, // not hexadecimal
      {"x!name:with:colons", true}, {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_ipv6_ban_address(text), expected) << text;
  }
}

// What a typed ban target is stored as: a bare IPv6 address widens to its /64, so a
// client that picks a new host part is still banned; everything else stays as typed.
TEST(BanMatching, WidenIpv6BanTarget) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  2001:db8::1  ", "2001:db8::/64"},
      {"2001:DB8:0:0:1:2:3:4", "2001:db8::/64"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::", "2001:db8:1:2::/64"},
      {"fe80::1", "fe80::/64"},
      {" 2001:db8::/32 ", "2001:db8::/32"}, // already a prefix
      {"2001:db8::/64", "2001:db8::/64"},
      {"192.0.2.1", "192.0.2.1"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.0.*", "10.0.*"},
      {"alice!2001:db8::1", "alice!2001:db8::1"}, // a user and an address: as typed
      {" alice ", "alice"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(widen_ipv6_ban_target(text), expected) << text;
  }
}

} // namespace
} // namespace kestrum

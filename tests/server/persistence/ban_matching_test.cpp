/*
 * Tests how a user name and an address are matched against an ordered snapshot of bans, and which
 * texts count as an IPv6 ban pattern. Most tests go through ban(), which builds a record, and
 * applied(), which reduces the result to the id of the ban that applies. Matching takes the
 * current time as an argument, so expiry is tested without a real clock. The snapshot's order
 * decides which ban is reported when several fit.
 */
#include "persistence/ban_matching.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// A fixed time in seconds, so the expiry cases give the same result on every run.
constexpr std::int64_t kBanCheckNow = 1'700'000'000;

// A side passed as nullopt has no mask, and an expiry left at 0 means the ban never runs out.
// Admin and reason are filled in, so tests of their defaults must blank them.
BanSnapshotRecord ban(std::string id, std::optional<std::string> user,
                      std::optional<std::string> address, std::int64_t expires_at = 0) {
  BanSnapshotRecord record;
  record.id = std::move(id);
  record.user_mask = std::move(user);
  record.address_mask = std::move(address);
  record.expires_at = expires_at;
  record.admin = "op";
  record.reason = "flood";
  return record;
}

// The id of the ban that applies, or "-" when none does.
std::string applied(const std::vector<BanSnapshotRecord>& snapshot, std::string_view user,
                    std::string_view address, std::int64_t now = kBanCheckNow) {
  const auto match = find_matching_ban(snapshot, user, address, now);
  // "-" stands for no match, so no test ban may use it as its id.
  return match ? match->id : "-";
}

TEST(BanMatching, MatchesByEitherSide) {
  const std::vector<BanSnapshotRecord> spam{ban("spam", "spam*", std::nullopt)};
  // Case is ignored on both sides of the comparison: "SpamBot" fits "spam*".
  EXPECT_EQ(applied(spam, "SpamBot", "192.0.2.1"), "spam");
  EXPECT_EQ(applied(spam, "eggs", "192.0.2.1"), "-");

  const std::vector<BanSnapshotRecord> network{ban("net", std::nullopt, "10.0.0.0/8")};
  EXPECT_EQ(applied(network, "anybody", "10.1.2.3"), "net");
  EXPECT_EQ(applied(network, "anybody", "11.1.2.3"), "-");

  // Both masks: either side matches; an empty or "*" side never matches.
  const std::vector<BanSnapshotRecord> both{ban("both", "alice", "10.0.0.1")};
  EXPECT_EQ(applied(both, "ALICE", "192.0.2.1"), "both");
  EXPECT_EQ(applied(both, "bob", "10.0.0.1"), "both");
  EXPECT_EQ(applied(both, "bob", "10.0.0.2"), "-");
  const std::vector<BanSnapshotRecord> blank{ban("blank", "", "*")};
  // Even a literal "*" as name and address does not match, so a ban with blank masks cannot shut
  // everyone out.
  EXPECT_EQ(applied(blank, "*", "*"), "-");
  EXPECT_EQ(applied(blank, "", ""), "-");

  const std::vector<BanSnapshotRecord> v6{ban("v6", std::nullopt, "2001:DB8::/32")};
  // The mask is written in upper case and the address in lower case. Both begin with the 32 bits
  // 2001:0db8, which is all that /32 compares.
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
    const std::vector<BanSnapshotRecord> snapshot{ban("b", "alice", std::nullopt, c.expires_at)};
    EXPECT_EQ(applied(snapshot, "alice", "10.0.0.1"), c.applies ? "b" : "-") << c.expires_at;
  }
}

TEST(BanMatching, FirstMatchInSnapshotOrderWins) {
  const std::vector<BanSnapshotRecord> snapshot{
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
  // The mask has spaces and a capital on purpose: " Spam* " must come back as "spam*", and the
  // missing address mask as "*".
  BanSnapshotRecord record = ban("id-1", " Spam* ", std::nullopt, kBanCheckNow + 60);
  // Blank admin and reason come back as "?" and "n/a", so a match does not carry empty text in
  // those two fields.
  record.admin = "";
  record.reason = "";
  record.banned_at = 5;
  record.last_attempt = 6;
  record.using_value = "u";
  record.tries = 7;
  const auto match = find_matching_ban(std::vector{record}, "spammer", "::1", kBanCheckNow);
  ASSERT_TRUE(match.has_value());
  const BanMatch expected{
      .user_mask = "spam*",
      .address_mask = "*",
      .expires_at = kBanCheckNow + 60,
      .admin = "?",
      .id = "id-1",
      .reason = "n/a",
      .banned_at = 5,
      .last_attempt = 6,
      .using_value = "u",
      .tries = 7,
  };
  EXPECT_EQ(*match, expected);
}

TEST(BanMatching, IsIpv6BanAddress) {
  // Spaces and quotes around the text are ignored. Behind a "!" the test for hexadecimal no longer
  // applies: "name:with:colons" is false by itself but true after "x!". A complete address such as
  // 2001:db8::1 is false in both positions.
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

} // namespace
} // namespace kestrum

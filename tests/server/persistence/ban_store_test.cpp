/*
 * Runs the ban store's functions against real AccountDatabase objects and checks both what they
 * return and what they leave in the tables. A ban lives in two rows, one in ban_entries and one in
 * ban_link_sync tied to it by ban_id, so raw SQL looks at both. Bans are seeded with test_id(n)
 * and recognised by that number later. Tests whose cases write build a new database for each case,
 * while the two lookup tables share one because their cases read and do not write. Most calls
 * answer with an expected value, often with an optional inside it: an error, an absent ban and a
 * found ban are three separate outcomes.
 */
#include "persistence/ban_store.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "persistence/ban_times.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

// A valid ban with no expiry. banned_at and banned_at_utc give the same instant twice: 100 seconds
// are 1 minute 40, hence 00:01:40. A side passed as nullopt is stored as the mask '*', and at
// least one side must name something or insert_ban refuses the ban.
NewBan new_ban(unsigned char n, std::optional<std::string> user,
               std::optional<std::string> address) {
  return NewBan{
      .id = test_id(n),
      .username = std::move(user),
      .ip_address = std::move(address),
      .admin = "op",
      .reason = "spam",
      .banned_at = 100,
      .banned_at_utc = "1970-01-01T00:01:40Z",
  };
}

// A failed ASSERT in a helper leaves the helper and not the test that called it, so the test goes
// on without the row and its later checks fail too. The first message is the one to read.
void add(AccountDatabase& db, const NewBan& ban) {
  const auto added = insert_ban(db.database(), ban);
  ASSERT_TRUE(added.has_value()) << error_debug(added.error());
}

// A counter that moves when bans change. Tests read it before and after a call and compare the two
// values, so they depend on whether it moved and not on the size of the step.
std::int64_t bans_revision(AccountDatabase& db) {
  return number(db, "SELECT revision FROM admin_read_revisions WHERE scope = 'bans'");
}

// The stored columns of a ban, as one text, to compare whole rows in tables.
std::string stored_ban(AccountDatabase& db, unsigned char n) {
  // In SQL, joining text with NULL gives NULL, so the columns that may be NULL go through quote(),
  // which turns NULL into the word NULL and puts strings in quotes. That also keeps NULL apart
  // from an empty string, seen as ''. The order of the columns here is the order in the expected
  // texts below.
  Statement row = db.prepare(fmt::format(
      "SELECT quote(username) || ' ' || quote(ip_address) || ' ' || banned_at_utc || ' ' || "
      "quote(expires_at_utc) || ' ' || reason || ' ' || admin || ' ' || banned_at || ' ' || "
      "quote(expires_at) || ' ' || last_attempt || ' ' || quote(using_value) || ' ' || tries "
      "FROM ban_entries JOIN ban_link_sync ON ban_id = id WHERE id = {}",
      blob_literal(test_id(n))));
  // A failed step is treated like a missing row. The join also finds nothing when one of the two
  // rows of a ban is absent, so "(none)" can mean half a ban.
  if (!row.step().value_or(false)) {
    return "(none)";
  }
  return row.read_text(0).value_or("(unreadable)");
}

TEST(BanStore, InsertBanStoresNormalisedMasksAndDefaults) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> address;
    std::string admin;
    std::string reason;
    std::optional<std::int64_t> expires_at;
    std::string stored;
  };
  // The expected texts show the rules. Names are trimmed and lowercased, also beyond ASCII, while
  // the admin keeps its capitals. A network loses its host bits: 2001:DB8:0:0::1/32 becomes
  // 2001:db8::/32. An empty or missing side, or one of wildcards alone such as *.*.*.*, becomes
  // '*'. An empty reason is stored as n/a and an empty admin as ?, in that order. An expiry of 500
  // seconds is 8 minutes 20, hence 00:08:20.
  const std::vector<Case> cases{
      {" Alice ", std::nullopt, "op", "spam", std::nullopt,
       "'alice' '*' 1970-01-01T00:01:40Z NULL spam op 100 NULL 0 '' 0"},
      {std::nullopt, " 2001:DB8:0:0::1/32 ", "", "", 500,
       "'*' '2001:db8::/32' 1970-01-01T00:01:40Z '1970-01-01T00:08:20Z' n/a ? 100 500 0 '' 0"},
      {"Bob", "10.0.*", "op", "spam", std::nullopt,
       "'bob' '10.0.*' 1970-01-01T00:01:40Z NULL spam op 100 NULL 0 '' 0"},
      {"", "10.0.0.0/8", "op", "spam", std::nullopt,
       "'*' '10.0.0.0/8' 1970-01-01T00:01:40Z NULL spam op 100 NULL 0 '' 0"},
      {"\u00C9LODIE", "*.*.*.*", "\u00C9douard", "spam", std::nullopt,
       "'\u00E9lodie' '*' 1970-01-01T00:01:40Z NULL spam \u00C9douard 100 NULL 0 '' 0"},
  };
  for (const Case& c : cases) {
    AccountDatabase db;
    const std::int64_t revision = bans_revision(db);
    NewBan ban = new_ban(1, c.user, c.address);
    ban.admin = c.admin;
    ban.reason = c.reason;
    ban.expires_at = c.expires_at;
    // The expiry is handed over both as a number and as text, so the text has to be derived from
    // the same number or the row would hold two different times.
    if (c.expires_at) {
      ban.expires_at_utc = format_utc_timestamp(*c.expires_at).value();
    }
    add(db, ban);
    EXPECT_EQ(stored_ban(db, 1), c.stored) << c.user.value_or("-");
    EXPECT_GT(bans_revision(db), revision);
  }
}

TEST(BanStore, InsertBanRefusals) {
  struct Case {
    const char* name;
    NewBan ban;
    AccountErrorKind error;
  };
  // Starts from a ban that would be accepted and applies one change, so the refusal can be put
  // down to that change. Its id and name clash with neither of the two bans seeded below.
  auto with = [](auto change) {
    NewBan ban = new_ban(2, "mallory", std::nullopt);
    change(ban);
    return ban;
  };
  const std::vector<Case> cases{
      {"control character in admin", with([](NewBan& b) { b.admin = "op\n"; }),
       AccountErrorKind::InvalidAccountInput},
      {"C1 control in admin", with([](NewBan& b) { b.admin = "op\u0085"; }),
       AccountErrorKind::InvalidAccountInput},
      {"DEL in admin", with([](NewBan& b) { b.admin = "op\x7f"; }),
       AccountErrorKind::InvalidAccountInput},
      {"admin not UTF-8", with([](NewBan& b) { b.admin = "op\xff"; }),
       AccountErrorKind::InvalidAccountInput},
      {"short id", with([](NewBan& b) { b.id.pop_back(); }), AccountErrorKind::InvalidAccountInput},
      {"no side", with([](NewBan& b) { b.username.reset(); }),
       AccountErrorKind::InvalidAccountInput},
      {"both sides name nothing", with([](NewBan& b) {
         // Neither side is missing here, but a blank name trims to nothing and *.*.* is wildcards
         // alone. Such a ban would cover everybody, so it is refused like one with no side at all.
         b.username = " ";
         b.ip_address = "*.*.*";
       }),
       AccountErrorKind::InvalidAccountInput},
      {"negative banned-at", with([](NewBan& b) { b.banned_at = -1; }),
       AccountErrorKind::InvalidAccountInput},
      {"negative expiry", with([](NewBan& b) { b.expires_at = -1; }),
       AccountErrorKind::InvalidAccountInput},
      {"same pair in other case", with([](NewBan& b) { b.username = "ALICE"; }),
       AccountErrorKind::BanAlreadyExists},
      {"same pair, both sides", with([](NewBan& b) {
         // Once normalised this is the pair '*' and 2001:db8::1, which is ban 3. Duplicates are
         // judged by the normalised masks, not by the spelling or the id.
         b.username = "*";
         b.ip_address = "2001:DB8::0:1";
       }),
       AccountErrorKind::BanAlreadyExists},
      // The duplicate is found before the times are looked at.
      {"duplicate with bad time", with([](NewBan& b) {
         b.username = "alice";
         b.banned_at = -1;
       }),
       AccountErrorKind::BanAlreadyExists},
  };
  for (const Case& c : cases) {
    AccountDatabase db;
    // Two bans are present beforehand, one by name and one by address, for the duplicate cases to
    // hit. A count of 2 in both tables afterwards shows that a refusal leaves no half-written ban
    // behind.
    add(db, new_ban(1, "alice", std::nullopt));
    add(db, new_ban(3, std::nullopt, "2001:db8::1"));
    const auto added = insert_ban(db.database(), c.ban);
    ASSERT_FALSE(added.has_value()) << c.name;
    EXPECT_EQ(added.error().kind, c.error) << c.name;
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_entries"), 2) << c.name;
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_link_sync"), 2) << c.name;
  }
}

TEST(BanStore, FindBanByTarget) {
  AccountDatabase db;
  add(db, new_ban(1, "alice", std::nullopt));
  add(db, new_ban(2, std::nullopt, "10.0.0.1"));
  add(db, new_ban(3, "alice", "10.0.*"));
  add(db, new_ban(4, std::nullopt, "2001:db8::/32"));
  add(db, new_ban(5, std::nullopt, "10.0.0.0/8"));
  struct Case {
    std::string target;
    std::optional<unsigned char> found;
  };
  const std::vector<Case> cases{
      {"Alice", 1},
      {"alice!", 1},
      {" ALICE!*.* ", 1},
      {"10.0.0.1", 2},
      {"!10.0.0.1", 2},
      {"*!10.0.0.1", 2},
      {"Alice!10.0.*", 3},
      {"2001:DB8:0:0::1/32", 4},
      {"10.0.0.0/8", 5},
      {"10.0.0.2", std::nullopt}, // a ban is found by its masks, not by matching
      {"bob", std::nullopt},
      {" *.*.* ", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = find_ban(db.database(), c.target);
    ASSERT_TRUE(found.has_value()) << c.target << ": " << error_debug(found.error());
    // The outer value says whether the lookup worked, the inner optional whether a ban was found.
    ASSERT_EQ(found->has_value(), c.found.has_value()) << c.target;
    if (c.found) {
      EXPECT_EQ((*found)->id, test_id(*c.found)) << c.target;
    }
  }
  const auto found = find_ban(db.database(), "alice");
  // The ban was stored with a NULL expiry, which the record gives as 0; 0 stands for "no expiry"
  // from here on.
  const BanRecord expected{test_id(1), "alice", "*", "op", 100, 0, 0, "", 0, "spam"};
  EXPECT_EQ(found.value(), expected);
}

TEST(BanStore, MatchActiveBan) {
  AccountDatabase db;
  add(db, new_ban(1, "alice", std::nullopt));
  add(db, new_ban(2, std::nullopt, "10.0.0.1"));
  add(db, new_ban(3, "carol", "192.168.5.5"));
  add(db, new_ban(4, std::nullopt, "10.1.0.0/16"));
  add(db, new_ban(5, std::nullopt, "172.16.0.5-172.16.0.9"));
  add(db, new_ban(6, std::nullopt, "2001:DB8:0:0::1/32"));
  add(db, new_ban(7, "spam*", std::nullopt));
  add(db, new_ban(8, std::nullopt, "10.2.*"));
  struct Case {
    std::string user;
    std::string address;
    std::optional<unsigned char> ban;
  };
  const std::vector<Case> cases{
      {"ALICE", "8.8.8.8", 1},
      {"bob", "10.0.0.1", 2},
      {"carol", "8.8.8.8", 3}, // a ban with both masks matches on either
      {"dave", "192.168.5.5", 3},
      // An IPv4 network bans the addresses inside it.
      {"dave", "10.1.200.3", 4},
      {"dave", "10.3.0.1", std::nullopt},
      {"dave", "172.16.0.7", 5},
      {"dave", "172.16.0.10", std::nullopt},
      {"dave", "2001:db8:ffff::5", 6},
      {"dave", "2001:db9::5", std::nullopt},
      {"SpamBot", "8.8.8.8", 7},
      {"dave", "10.2.3.4", 8},
      {"*", "*", std::nullopt},
      {"dave", "::ffff:10.0.0.1", std::nullopt},
      {"alice", "10.0.0.1", 1}, // the first match in row order
  };
  for (const Case& c : cases) {
    // 1000 is the current time for the expiry check. None of these bans expires, so it decides
    // nothing here; the next test covers expiry.
    const auto match = match_active_ban(db.database(), c.user, c.address, 1000);
    ASSERT_TRUE(match.has_value()) << error_debug(match.error());
    ASSERT_EQ(match->has_value(), c.ban.has_value()) << c.user << " from " << c.address;
    if (c.ban) {
      EXPECT_EQ((*match)->id, test_id(*c.ban)) << c.user << " from " << c.address;
    }
  }
  const auto login = find_stored_ban_for_login(db.database(), "Alice", "8.8.8.8", 1000);
  EXPECT_EQ(login.value()->id, test_id(1));
}

TEST(BanStore, MatchActiveBanChecksOnlyTheBanItReturns) {
  struct Case {
    const char* name;
    std::string tries;      // of ban 1, which names alice
    std::string expires_at; // of ban 1
    std::optional<unsigned char> ban;
    std::optional<AccountErrorKind> error;
  };
  // The visitor matches both bans, and ban 1 comes first. With tries at -1 it is an error as long
  // as it applies: the search does not fall through to ban 2. With an expiry of 5 and a current
  // time of 1000 it has ended, so it is passed over before its columns are checked and ban 2 is
  // returned. An expiry of 0 never ends.
  const std::vector<Case> cases{
      {"valid", "0", "0", 1, std::nullopt},
      {"broken and matching", "-1", "0", std::nullopt, AccountErrorKind::InvalidSchema},
      {"broken and expired", "-1", "5", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    AccountDatabase db;
    add(db, new_ban(1, "alice", std::nullopt));
    add(db, new_ban(2, std::nullopt, "10.0.0.1"));
    db.exec(fmt::format("UPDATE ban_link_sync SET tries = {}, expires_at = {} WHERE ban_id = {}",
                        c.tries, c.expires_at, blob_literal(test_id(1))));
    // A broken ban that does not match is never looked at.
    db.exec("INSERT INTO ban_entries (id, username, banned_at_utc, reason) VALUES (X'01', "
            "'zed', 'x', 'r')");
    // The one-byte id and the negative time are both values that insert_ban refuses, so reading
    // this row as a ban would fail.
    db.exec("INSERT INTO ban_link_sync (ban_id, banned_at) VALUES (X'01', -5)");
    const auto match = match_active_ban(db.database(), "alice", "10.0.0.1", 1000);
    if (c.error) {
      ASSERT_FALSE(match.has_value()) << c.name;
      EXPECT_EQ(match.error().kind, *c.error) << c.name;
    } else {
      ASSERT_TRUE(match.has_value()) << c.name << ": " << error_debug(match.error());
      EXPECT_EQ(match->value().id, test_id(*c.ban)) << c.name;
    }
  }
}

TEST(BanStore, UpdateBan) {
  struct Case {
    const char* name;
    std::string target;
    std::int64_t expiry;
    std::optional<std::string> reason;
    // Empty both when no ban has the target and when nothing would change; the caller can't tell
    // these apart from the result.
    std::optional<BanUpdate> update; // the expected outcome when no error
    std::optional<AccountErrorKind> error;
    std::string stored; // ban 1 afterwards
  };
  const BanRecord ban{test_id(1), "alice", "*", "op", 100, 0, 0, "", 0, "spam"};
  const std::string unchanged = "'alice' '*' 1970-01-01T00:01:40Z NULL spam op 100 NULL 0 '' 0";
  // Builds the expected result from the seeded ban, with the two flags telling which parts differ
  // from what was stored.
  auto changed = [&ban](std::int64_t expiry, std::string reason, bool expiry_changed,
                        bool reason_changed) {
    BanRecord record = ban;
    record.expires_at = expiry;
    record.reason = std::move(reason);
    return BanUpdate{record, expiry_changed, reason_changed};
  };
  // A missing or empty reason keeps the old one, and expiry 0 on a ban without expiry is no
  // change. A new expiry of 1000 is 16 minutes 40, hence 00:16:40. When just the reason changes,
  // the expiry number goes from NULL to 0 while its text stays NULL, and the flag still says
  // unchanged. 253402300800 is the first second of the year 10000, one past what a four-digit year
  // can write.
  const std::vector<Case> cases{
      {"nothing new", "alice", 0, std::nullopt, std::nullopt, std::nullopt, unchanged},
      {"empty reason", "alice", 0, "", std::nullopt, std::nullopt, unchanged},
      {"same reason", "alice", 0, "spam", std::nullopt, std::nullopt, unchanged},
      {"no such ban", "bob", 1000, "x", std::nullopt, std::nullopt, unchanged},
      {"new expiry", "ALICE!", 1000, "", changed(1000, "spam", true, false), std::nullopt,
       "'alice' '*' 1970-01-01T00:01:40Z '1970-01-01T00:16:40Z' spam op 100 1000 0 '' 0"},
      {"new reason", "alice", 0, "flood", changed(0, "flood", false, true), std::nullopt,
       "'alice' '*' 1970-01-01T00:01:40Z NULL flood op 100 0 0 '' 0"},
      {"both", "alice", 1000, "flood", changed(1000, "flood", true, true), std::nullopt,
       "'alice' '*' 1970-01-01T00:01:40Z '1970-01-01T00:16:40Z' flood op 100 1000 0 '' 0"},
      {"negative expiry", "alice", -5, std::nullopt, std::nullopt,
       AccountErrorKind::InvalidAccountInput, unchanged},
      {"expiry beyond 9999", "alice", 253402300800, std::nullopt, std::nullopt,
       AccountErrorKind::InvalidAccountInput, unchanged},
  };
  for (const Case& c : cases) {
    AccountDatabase db;
    add(db, new_ban(1, "alice", std::nullopt));
    const std::int64_t revision = bans_revision(db);
    const auto updated = update_ban(db.database(), c.target, c.expiry, c.reason);
    if (c.error) {
      ASSERT_FALSE(updated.has_value()) << c.name;
      EXPECT_EQ(updated.error().kind, *c.error) << c.name;
    } else {
      ASSERT_TRUE(updated.has_value()) << c.name << ": " << error_debug(updated.error());
      EXPECT_EQ(*updated, c.update) << c.name;
    }
    EXPECT_EQ(stored_ban(db, 1), c.stored) << c.name;
    // The revision has to move exactly when an update is reported: readers that watch it would
    // miss a change, or reload for nothing.
    EXPECT_EQ(bans_revision(db) != revision, c.update.has_value()) << c.name;
  }
}

TEST(BanStore, DeleteBanRemovesEveryBanWithThePair) {
  AccountDatabase db;
  add(db, new_ban(1, "alice", std::nullopt));
  // Shares the name but has an address too, so it is a different pair and must survive the delete.
  add(db, new_ban(2, "alice", "10.0.0.1"));
  // A row written before masks were normalised, in capitals: still the same pair.
  db.exec(fmt::format("INSERT INTO ban_entries (id, username, banned_at_utc, reason) VALUES ({}, "
                      "'ALICE', 'x', 'old')",
                      blob_literal(test_id(3))));
  db.exec(fmt::format("INSERT INTO ban_link_sync (ban_id, admin, banned_at) VALUES ({}, 'op', 5)",
                      blob_literal(test_id(3))));

  // Deleting a pair that no ban has succeeds with an empty list.
  const auto none = delete_ban(db.database(), "bob");
  ASSERT_TRUE(none.has_value()) << error_debug(none.error());
  EXPECT_TRUE(none->empty());

  const auto deleted = delete_ban(db.database(), " Alice ");
  ASSERT_TRUE(deleted.has_value()) << error_debug(deleted.error());
  ASSERT_EQ(deleted->size(), 2u);
  EXPECT_EQ((*deleted)[0].id, test_id(1));
  EXPECT_EQ((*deleted)[1].id, test_id(3));
  // The returned record carries the mask as it was stored, in capitals, though the comparison
  // ignored case.
  EXPECT_EQ((*deleted)[1].user_mask, "ALICE");
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_entries"), 1);
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM ban_link_sync"), 1); // cascaded
}

TEST(BanStore, RecordBanAttempt) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> address;
    std::string using_value;
  };
  const std::vector<Case> cases{
      {std::nullopt, "10.0.0.1", "'bob'"}, // an address ban records who came
      {"bob", std::nullopt, "'10.0.0.2'"}, // a name ban records from where
      {"bob", "10.0.0.3", "'bob'"},        // both: the name
  };
  for (const Case& c : cases) {
    AccountDatabase db;
    add(db, new_ban(1, c.user, c.address));
    // Two attempts at different times: tries adds up to 2, while last_attempt is replaced and ends
    // at 700.
    ASSERT_TRUE(record_ban_attempt(db.database(), test_id(1), "bob", "10.0.0.2", 500));
    ASSERT_TRUE(record_ban_attempt(db.database(), test_id(1), "bob", "10.0.0.2", 700));
    EXPECT_EQ(number(db, "SELECT tries FROM ban_link_sync"), 2);
    EXPECT_EQ(number(db, "SELECT last_attempt FROM ban_link_sync"), 700);
    // SQL does the comparison and gives 1 for equal; a NULL using_value would not give 1, so it
    // can't pass unnoticed.
    EXPECT_EQ(number(db, fmt::format("SELECT using_value = {} FROM ban_link_sync", c.using_value)),
              1);
  }

  AccountDatabase db;
  add(db, new_ban(1, "bob", std::nullopt));
  // An unknown id is a storage error of the "no rows" sort and not a silent success.
  const auto missing = record_ban_attempt(db.database(), test_id(9), "bob", "10.0.0.2", 500);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, AccountErrorKind::Storage);
  EXPECT_TRUE(is_no_rows(missing.error().storage));
  const auto negative = record_ban_attempt(db.database(), test_id(1), "bob", "10.0.0.2", -1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().kind, AccountErrorKind::InvalidAccountInput);
  // Neither refused call may count: not the one for the unknown id, nor the one with the negative
  // time.
  EXPECT_EQ(number(db, "SELECT tries FROM ban_link_sync"), 0);
}

} // namespace
} // namespace kestrum::testing

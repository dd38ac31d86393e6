/*
 * Checks how rows of the ban tables become C++ records. Each test writes rows as raw SQL, so that
 * it can store values of a wrong type or range, then runs a query and passes each row to the
 * reader under test. A ban lives in ban_entries, with an optional second row in ban_link_sync that
 * holds the numeric times and the attempt count. The cases cover missing values, the exact second
 * of expiry, row order and the values for which a reader fails.
 */
#include "persistence/access/ban_rows.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "persistence/sqlite/account_rows.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

// Stores a ban; `sync` is the ban_link_sync value list after the id, or empty for a
// ban without a link-sync row.
void add_ban(AccountDatabase& db, const std::string& id_sql, const std::string& username,
             const std::string& address, const std::string& sync,
             const std::string& reason = "'r'") {
  // The arguments are pasted in as SQL expressions, not bound, so text needs its own quotes and
  // NULL or a CAST can be passed as it is. The text expiry here is always NULL; the numeric one
  // comes from the sync values.
  db.exec(fmt::format("INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, "
                      "expires_at_utc, reason) VALUES ({}, {}, {}, '2024-01-01T00:00:00Z', NULL, "
                      "{})",
                      id_sql, username, address, reason));
  if (!sync.empty()) {
    db.exec(fmt::format("INSERT INTO ban_link_sync (ban_id, admin, banned_at, expires_at, "
                        "last_attempt, using_value, tries) VALUES ({}, {})",
                        id_sql, sync));
  }
}

// The id is written as a BLOB literal because the readers refuse an id stored as TEXT. The
// expected hex ids further down show its bytes: 5A first, n last and zeros between, so these ids
// sort by n.
std::string id_sql(unsigned char n) {
  return blob_literal(test_id(n));
}

// Runs one query and gives back either all its rows, in query order, or the error that stopped the
// read. The parameter, when there is one, is bound as ?1.
template <class Reader>
auto read_with(AccountDatabase& db, const std::string& sql, std::optional<std::int64_t> param,
               Reader reader) {
  Statement statement = db.prepare(sql);
  if (param) {
    // EXPECT is needed here, since ASSERT returns without a value and this function has to return
    // one.
    EXPECT_TRUE(statement.bind_int64(1, *param).has_value());
  }
  return collect_rows(statement, reader);
}

std::vector<std::string> ids_of(const std::vector<BanRecord>& records) {
  std::vector<std::string> ids;
  for (const BanRecord& record : records) {
    ids.push_back(record.id);
  }
  return ids;
}

// In the second ban the NULL masks turn into "*", the NULL admin into an empty text and the NULL
// times into 0.
TEST(BanRows, ReadsBanRecordsWithDefaultsForMissingValues) {
  AccountDatabase db;
  add_ban(db, id_sql(1), "'alice'", "NULL", "'op', 100, 200, 150, 'x', 2", "'spam'");
  add_ban(db, id_sql(2), "NULL", "'10.0.0.1'", "NULL, NULL, NULL, 0, '', 0");
  add_ban(db, id_sql(3), "'nosync'", "NULL", ""); // no link-sync row: never a BanRecord

  const auto all = read_with(db, std::string(kBanRecordSelect) + std::string(kBanRecordsAll),
                             std::nullopt, read_ban_record);
  ASSERT_TRUE(all.has_value()) << error_debug(all.error());
  const std::vector<BanRecord> expected{
      {test_id(1), "alice", "*", "op", 100, 200, 150, "x", 2, "spam"},
      {test_id(2), "*", "10.0.0.1", "", 0, 0, 0, "", 0, "r"},
  };
  EXPECT_EQ(*all, expected);

  // The ban without values is in force at every time.
  const auto in_force =
      read_with(db, std::string(kBanRecordSelect) + std::string(kBanRecordsInForce), INT64_MAX,
                read_ban_record);
  // Ban 1 expires at 200 and so is gone at the largest possible time. Ban 2 has no expiry, which
  // counts as never.
  EXPECT_EQ(ids_of(in_force.value()), std::vector<std::string>{test_id(2)});
}

// A ban is in force while now is at or before its expiry, and expired only after it; 0 never
// expires. Ban b, with expiry 400, is still in force at 400 and moves to the expired list at 401.
// No ban may be in both lists at once.
TEST(BanRows, ExpiryBoundaryOfTheInForceAndExpiredReads) {
  AccountDatabase db;
  add_ban(db, id_sql(1), "'a'", "NULL", "'op', 10, 500, 0, '', 0");
  add_ban(db, id_sql(2), "'b'", "NULL", "'op', 5, 400, 0, '', 0");
  add_ban(db, id_sql(3), "'c'", "NULL", "'op', 5, 0, 0, '', 0");
  const std::string in_force = std::string(kBanRecordSelect) + std::string(kBanRecordsInForce);
  const std::string expired = std::string(kBanRecordSelect) + std::string(kBanRecordsExpired);
  struct Case {
    std::int64_t now;
    std::vector<std::string> in_force;
    std::vector<std::string> expired;
  };
  const std::vector<Case> cases{
      {400, {test_id(1), test_id(2), test_id(3)}, {}},
      {401, {test_id(1), test_id(3)}, {test_id(2)}},
      {500, {test_id(1), test_id(3)}, {test_id(2)}},
      // Expired bans come in banned-at order: b (5) before a (10).
      {501, {test_id(3)}, {test_id(2), test_id(1)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(read_with(db, in_force, c.now, read_ban_record).value()), c.in_force) << c.now;
    EXPECT_EQ(ids_of(read_with(db, expired, c.now, read_ban_record).value()), c.expired) << c.now;
  }
}

// Both readers fail with Storage on a wrong column type or on text that is not UTF-8. Only the
// checked reader also refuses an id that is not 16 bytes long and negative numbers, with
// InvalidSchema.
TEST(BanRows, BanRecordStrictness) {
  struct Case {
    const char* name;
    std::string id;
    std::string sync;
    std::string reason;
    std::optional<AccountErrorKind> checked;   // read_ban_record
    std::optional<AccountErrorKind> unchecked; // read_unchecked_ban_record
  };
  // An empty value means that the read is expected to succeed.
  const std::optional<AccountErrorKind> ok;
  const std::vector<Case> cases{
      {"valid", id_sql(9), "'op', 1, 2, 3, 'u', 4", "'r'", ok, ok},
      {"id of 15 bytes", blob_literal(test_id(9).substr(1)), "'op', 1, 2, 3, 'u', 4", "'r'",
       AccountErrorKind::InvalidSchema, ok},
      {"id of 17 bytes", blob_literal(test_id(9) + "z"), "'op', 1, 2, 3, 'u', 4", "'r'",
       AccountErrorKind::InvalidSchema, ok},
      {"negative banned at", id_sql(9), "'op', -1, 2, 3, 'u', 4", "'r'",
       AccountErrorKind::InvalidSchema, ok},
      {"negative expires at", id_sql(9), "'op', 1, -2, 3, 'u', 4", "'r'",
       AccountErrorKind::InvalidSchema, ok},
      {"negative last attempt", id_sql(9), "'op', 1, 2, -3, 'u', 4", "'r'",
       AccountErrorKind::InvalidSchema, ok},
      {"negative tries", id_sql(9), "'op', 1, 2, 3, 'u', -4", "'r'",
       AccountErrorKind::InvalidSchema, ok},
      {"id stored as TEXT", "'text-id'", "'op', 1, 2, 3, 'u', 4", "'r'", AccountErrorKind::Storage,
       AccountErrorKind::Storage},
      {"reason stored as BLOB", id_sql(9), "'op', 1, 2, 3, 'u', 4", "X'72'",
       AccountErrorKind::Storage, AccountErrorKind::Storage},
      {"admin not UTF-8", id_sql(9), "CAST(X'C3' AS TEXT), 1, 2, 3, 'u', 4", "'r'",
       AccountErrorKind::Storage, AccountErrorKind::Storage},
      {"tries stored as REAL", id_sql(9), "'op', 1, 2, 3, 'u', 4.5", "'r'",
       AccountErrorKind::Storage, AccountErrorKind::Storage},
  };
  const std::string all = std::string(kBanRecordSelect) + std::string(kBanRecordsAll);
  for (const Case& c : cases) {
    AccountDatabase db;
    // A good ban comes first, so a failure shows that one bad row fails the whole read and that
    // the rows before it are not returned.
    add_ban(db, id_sql(1), "'first'", "NULL", "'op', 1, 0, 0, '', 0");
    add_ban(db, c.id, "'bad'", "NULL", c.sync, c.reason);
    const auto checked = read_with(db, all, std::nullopt, read_ban_record);
    EXPECT_EQ(checked ? std::nullopt : std::optional<AccountErrorKind>(checked.error().kind),
              c.checked)
        << c.name;
    const auto unchecked = read_with(db, all, std::nullopt, read_unchecked_ban_record);
    EXPECT_EQ(unchecked ? std::nullopt : std::optional<AccountErrorKind>(unchecked.error().kind),
              c.unchecked)
        << c.name;
    if (unchecked) {
      // The bad ban was inserted last and is the last row read. ban_record_valid must agree with
      // the checked reader, so a caller can read unchecked and test a record later.
      EXPECT_EQ(ban_record_valid(unchecked->back()), !c.checked.has_value()) << c.name;
    }
  }
}

// These two readers keep a NULL column as no value, where read_ban_record would fill in "*" or 0.
TEST(BanRows, SyncAndPageRows) {
  AccountDatabase db;
  add_ban(db, id_sql(2), "'alice'", "NULL", "NULL, NULL, NULL, 7, 'u', 1");
  add_ban(db, id_sql(1), "NULL", "'10.0.0.1'", "'op', 3, 400, 0, '', 0");
  add_ban(db, id_sql(3), "'nosync'", "NULL", "");
  // 00:06:40 is 400 seconds after the epoch, the same moment as the numeric expiry of this ban.
  db.exec("UPDATE ban_entries SET expires_at_utc = '1970-01-01T00:06:40Z' WHERE id = " + id_sql(1));

  Statement sync_statement = db.prepare(
      "SELECT ban_entries.username, ban_entries.ip_address, ban_link_sync.admin, "
      "ban_link_sync.banned_at, ban_link_sync.expires_at, ban_link_sync.last_attempt, "
      "ban_link_sync.using_value, ban_link_sync.tries, ban_entries.reason FROM ban_entries JOIN "
      "ban_link_sync ON ban_link_sync.ban_id = ban_entries.id WHERE "
      "COALESCE(ban_link_sync.expires_at, 0) = 0 OR ban_link_sync.expires_at >= ?2 ORDER BY "
      "ban_entries.rowid LIMIT ?1");
  // The first value is the row limit and the second is the time. At 1000 ban 1, which expired at
  // 400, is left out; ban 2 passes because its NULL expiry counts as 0, and ban 3 has no row to
  // join.
  ASSERT_TRUE(sync_statement.bind_all(100, 1000).has_value());
  const auto sync = collect_rows(sync_statement, read_ban_sync_row);
  ASSERT_TRUE(sync.has_value()) << error_debug(sync.error());
  const std::vector<BanSyncRow> expected_sync{
      {"alice", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7, "u", 1, "r"}};
  EXPECT_EQ(*sync, expected_sync);

  // A ban without a link-sync row is never expired for the page.
  const std::string page_sql =
      "SELECT hex(id), id, username, ip_address, banned_at_utc, expires_at_utc, reason FROM "
      "ban_entries WHERE hex(id) > '' AND NOT EXISTS (SELECT 1 FROM ban_link_sync WHERE "
      "ban_link_sync.ban_id = ban_entries.id AND ban_link_sync.expires_at > 0 AND "
      "ban_link_sync.expires_at < ?1) ORDER BY hex(id)";
  const auto page = read_with(db, page_sql, 1000, read_ban_page_row);
  ASSERT_TRUE(page.has_value()) << error_debug(page.error());
  const std::vector<BanPageRow> expected_page{
      {"5A000000000000000000000000000002", test_id(2), "alice", std::nullopt,
       "2024-01-01T00:00:00Z", std::nullopt, "r"},
      {"5A000000000000000000000000000003", test_id(3), "nosync", std::nullopt,
       "2024-01-01T00:00:00Z", std::nullopt, "r"},
  };
  EXPECT_EQ(*page, expected_page);
  // At 400 the test "expires_at < 400" is false for ban 1, so it is back on the page, and in front
  // because its hex id is the smallest.
  const auto before_expiry = read_with(db, page_sql, 400, read_ban_page_row);
  ASSERT_TRUE(before_expiry.has_value());
  ASSERT_EQ(before_expiry->size(), 3u);
  EXPECT_EQ(before_expiry->front().ip_address, "10.0.0.1");
  EXPECT_EQ(before_expiry->front().expires_at_utc, "1970-01-01T00:06:40Z");
}

// Four bans give three keys, since Alice and ALICE fold to the same one. None of them has a
// link-sync row, so the keys do not depend on that table.
TEST(BanRows, BanKeysAreDistinctAndSorted) {
  AccountDatabase db;
  add_ban(db, id_sql(1), "'Alice'", "NULL", "");
  add_ban(db, id_sql(2), "'ALICE'", "NULL", "");
  add_ban(db, id_sql(3), "NULL", "'10.0.*'", "");
  add_ban(db, id_sql(4), "'bob'", "'2001:db8::/32'", "");
  Statement keys = db.prepare(kBanKeys);
  EXPECT_EQ(collect_ban_keys(keys).value(),
            (std::set<std::string>{"*!10.0.*", "alice!*", "bob!2001:db8::/32"}));
}

// The rows come with the smallest count first, and Alpha stands before Gamma at the same count of
// 2.
TEST(BanRows, ClientSoftwareStats) {
  AccountDatabase db;
  db.exec("INSERT INTO client_software_stats (normalized_key, display_name, login_count) VALUES "
          "('b', 'Beta', 5), ('a', 'Alpha', 2), ('c', 'Gamma', 2)");
  const auto stats =
      read_with(db, std::string(kClientSoftwareStats), std::nullopt, read_client_software_stat);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(*stats, (std::vector<ClientSoftwareStat>{{"Alpha", 2}, {"Gamma", 2}, {"Beta", 5}}));

  // The table accepts a negative count, so it is the reader that refuses it. The error is Storage
  // here, not the InvalidSchema that a negative number in a ban gives.
  db.exec("INSERT INTO client_software_stats VALUES ('d', 'Delta', -1)");
  const auto negative =
      read_with(db, std::string(kClientSoftwareStats), std::nullopt, read_client_software_stat);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().kind, AccountErrorKind::Storage);
}

} // namespace
} // namespace kestrum::testing

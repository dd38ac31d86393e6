/*
 * Runs every integrity count against databases built for the purpose and compares each answer with
 * an expected map. A case lists setup steps and only the answers they change from those of an
 * empty store. Probes a case does not mention are therefore checked too, which catches a setup
 * that disturbs an unrelated count.
 */
#include "persistence/schema/schema_inspection.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {
namespace {

using P = IntegrityCount;

// Both the baseline map and the checking loop walk this list, so a probe left out of it is never
// run here.
constexpr P kAllProbes[] = {
    P::Users,
    P::InvalidWallopPreferences,
    P::UsersWithoutUserState,
    P::UserStateWithoutUser,
    P::UsersWithoutActivity,
    P::UsersWithoutLinkSync,
    P::BansWithoutLinkSync,
    P::ServerLinkSettingsRow,
    P::UsersWithoutPresence,
    P::PresenceWithoutUser,
    P::UsersWithoutPointAccount,
    P::PointAccountsWithoutUser,
    P::GuildPeersTable,
    P::UserActivityTable,
    P::UserOnlineRatesTable,
};

// The answers on a migrated store without accounts: every orphan count 0, the settings
// row and the two current tables present, and no `user_activity` table, so the count
// that joins it fails (nullopt).
std::map<P, std::optional<std::int64_t>> empty_store_counts() {
  std::map<P, std::optional<std::int64_t>> counts;
  for (const P probe : kAllProbes) {
    counts[probe] = 0;
  }
  counts[P::ServerLinkSettingsRow] = 1;
  counts[P::GuildPeersTable] = 1;
  counts[P::UserOnlineRatesTable] = 1;
  // An empty optional means the count itself must fail, which is different from an expected 0.
  counts[P::UsersWithoutActivity] = std::nullopt;
  return counts;
}

const std::string kActivityTable =
    "CREATE TABLE user_activity (user_id BLOB PRIMARY KEY NOT NULL, transfer_bytes INTEGER NOT "
    "NULL DEFAULT 0, last_ip_address TEXT, last_visit_utc TEXT)";

// Only builds the statement. Cases with an ACCOUNT or ABSENT step run it for the same number,
// because the baseline expects no user without a point account.
std::string point_account(unsigned char n) {
  return "INSERT INTO point_accounts (user_id, balance, updated_at) VALUES (" +
         blob_literal(test_id(n)) + ", 0, 'now')";
}

TEST(IntegrityCounts, AnswerEachProbeOnRealStores) {
  struct Case {
    std::string name;
    // Steps run in order. Each is either plain SQL or "ACCOUNT n" / "ABSENT n", which the loop
    // below turns into an add_account call.
    std::vector<std::string> setup; // run with foreign keys and CHECK constraints off
    std::map<P, std::optional<std::int64_t>> changed;
  };
  // Inserts straight into users instead of going through add_account, so none of the side rows
  // exist and each "UsersWithout" count becomes 1.
  const std::string user_only =
      "INSERT INTO users (id, username, username_key, username_key_version, password_hash, "
      "password_kind, level, enabled, created_at, updated_at, created_by) VALUES (" +
      blob_literal(test_id(9)) + ", 'Bare', 'bare', 1, 'h', 'normal', 1, 1, 1, 1, 't')";
  // No case adds a user with id 77, so side rows under it have no owner.
  const std::string stray = blob_literal(test_id(77));
  // Some expected numbers need working out. Of three accounts, 'loud' and 'Hidden' are invalid, so
  // 2 are counted and the match is case-sensitive. In the rebuilt user_state, the row with a NULL
  // id and the row with a NULL preference are invalid, giving 2, while all three rows lack a user,
  // giving 3. With the view, the activity count no longer fails but answers 0, since there are no
  // users.
  const std::vector<Case> cases{
      {"empty store", {}, {}},
      {"complete account",
       {"ACCOUNT 1", point_account(1), kActivityTable,
        "INSERT INTO user_activity (user_id) VALUES (" + blob_literal(test_id(1)) + ")"},
       {{P::Users, 1}, {P::UserActivityTable, 1}, {P::UsersWithoutActivity, 0}}},
      {"every user counts, present or not",
       {"ACCOUNT 1", "ABSENT 2", point_account(1), point_account(2)},
       {{P::Users, 2}}},
      {"account with no side rows",
       {user_only, kActivityTable},
       {{P::Users, 1},
        {P::UsersWithoutUserState, 1},
        {P::UsersWithoutActivity, 1},
        {P::UsersWithoutLinkSync, 1},
        {P::UsersWithoutPresence, 1},
        {P::UsersWithoutPointAccount, 1},
        {P::UserActivityTable, 1}}},
      {"side rows without an account",
       {"INSERT INTO user_state (user_id, generic_wallop_preference) VALUES (" + stray +
            ", 'visible')",
        "INSERT INTO registration_presence (user_id, present) VALUES (" + stray + ", 1)",
        point_account(77)},
       {{P::UserStateWithoutUser, 1},
        {P::PresenceWithoutUser, 1},
        {P::PointAccountsWithoutUser, 1}}},
      {"unknown wallop preferences",
       {"ACCOUNT 1", "ACCOUNT 2", "ACCOUNT 3", point_account(1), point_account(2), point_account(3),
        "UPDATE user_state SET generic_wallop_preference = 'loud' WHERE user_id = " +
            blob_literal(test_id(1)),
        "UPDATE user_state SET generic_wallop_preference = 'Hidden' WHERE user_id = " +
            blob_literal(test_id(2))},
       {{P::Users, 3}, {P::InvalidWallopPreferences, 2}}},
      // Only a table rebuilt without its NOT NULL rules can hold these.
      {"missing user id or preference",
       {"DROP TABLE user_state",
        "CREATE TABLE user_state (user_id BLOB, generic_wallop_preference TEXT)",
        "INSERT INTO user_state VALUES (NULL, 'visible'), (x'01', NULL), (x'02', 'hidden')"},
       {{P::InvalidWallopPreferences, 2}, {P::UserStateWithoutUser, 3}}},
      {"ban without its link-sync row",
       {"INSERT INTO ban_entries (id, username, banned_at_utc, reason) VALUES (x'0A', 'x', 't', "
        "'r')"},
       {{P::BansWithoutLinkSync, 1}}},
      {"no server link settings row",
       {"DELETE FROM server_link_settings"},
       {{P::ServerLinkSettingsRow, 0}}},
      {"tables missing",
       {"DROP TABLE guild_peers", "DROP TABLE user_online_rates"},
       {{P::GuildPeersTable, 0}, {P::UserOnlineRatesTable, 0}}},
      // The table probes name tables only: a view of the same name is not one.
      {"a view is no table",
       {"CREATE VIEW user_activity AS SELECT 1 AS user_id"},
       {{P::UserActivityTable, 0}, {P::UsersWithoutActivity, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case keeps one setup from leaking into the next.
    AccountDatabase db;
    // Must come before the setup, since side rows without a user would break enforced foreign
    // keys.
    db.exec("PRAGMA foreign_keys = OFF");
    for (const std::string& sql : c.setup) {
      if (sql.starts_with("ACCOUNT ") || sql.starts_with("ABSENT ")) {
        // Takes the number after the space: "ABSENT 2" gives 2 and the name "user2". It has to fit
        // an unsigned char.
        const int n = std::stoi(sql.substr(sql.find(' ') + 1));
        db.add_account(static_cast<unsigned char>(n), "user" + std::to_string(n),
                       sql.starts_with("ACCOUNT "));
      } else {
        db.exec(sql);
      }
    }
    auto expected = empty_store_counts();
    for (const auto& [probe, count] : c.changed) {
      // Replaces the baseline answer. The ABSENT case changes only Users to 2 and leaves the other
      // 14 probes as they were.
      expected[probe] = count;
    }
    for (const P probe : kAllProbes) {
      const auto counted = count_rows(db.connection(), probe);
      const auto& want = expected[probe];
      if (want) {
        // ASSERT rather than EXPECT, because the lines after it read the value or the error. A
        // failure here ends the whole test, so later cases do not run.
        ASSERT_TRUE(counted.has_value())
            << integrity_count_sql(probe) << ": " << error_debug(counted.error());
        EXPECT_EQ(*counted, *want) << integrity_count_sql(probe);
      } else {
        ASSERT_FALSE(counted.has_value()) << integrity_count_sql(probe);
        EXPECT_EQ(counted.error().kind, SqliteError::Kind::Sqlite);
      }
    }
  }
}

} // namespace
} // namespace kestrum::testing

/*
 * Checks how settings sections are created, read and updated under a revision number. An update
 * names the revision it expects and the one to store, and changes the row only if the first still
 * matches. Creation inserts three sections at revision 1 and never overwrites. The tests put rows
 * in directly, call one function, then read the row back to see what changed, and also count the
 * SQL statements started where a refusal must come before any SQL.
 */
#include "persistence/settings/settings_sections.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"
#include "server/support/side_section_fixture.hpp"

namespace kestrum::testing {
namespace {

using SettingsKind = OpenNapSettingsError::Kind;

// Revisions are unsigned in the calls but signed 64-bit in the column. Held unsigned, this limit
// can be raised by one without overflow to get the first value that does not fit.
constexpr std::uint64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The fixed old time and the actor 'earlier' make any later write to the row visible.
void store_section(AccountDatabase& db, std::string_view section, std::int64_t revision,
                   std::string_view json) {
  Statement statement = db.prepare(
      "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
      "(?1, ?2, ?3, '2020-01-01T00:00:00.000Z', 'earlier')");
  ASSERT_TRUE(statement.bind_all(section, revision, json).has_value());
  ASSERT_TRUE(statement.run().has_value());
}

// Counts the statements the connection starts, to prove that a refused write ran none.
class StatementCounter {
public:
  // SQLite keeps this object's address as the callback context, so the counter must stay in place
  // and end before its connection does.
  explicit StatementCounter(Connection& connection) : db_(connection.native_handle()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementCounter::count, this);
  }
  // A copy's destructor would switch off the trace that the first object still relies on.
  StatementCounter(const StatementCounter&) = delete;
  StatementCounter& operator=(const StatementCounter&) = delete;
  // An empty event mask and a null callback end the tracing, so SQLite never calls into a
  // destroyed counter.
  ~StatementCounter() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  [[nodiscard]] int started() const { return started_; }

private:
  // The second argument is the context pointer given at registration. SQLite asks trace callbacks
  // to return zero.
  static int count(unsigned, void* self, void*, void*) {
    ++static_cast<StatementCounter*>(self)->started_;
    return 0;
  }
  sqlite3* db_;
  int started_ = 0;
};

// A write at the revision after the expected one: stored only while the row holds the
// expected revision, with the time and the actor; nothing runs for a revision beyond the
// column.
TEST(SettingsSections, RevisionRule) {
  constexpr std::string_view kSection = "open_nap_runtime";
  struct Case {
    std::string name;
    std::optional<std::int64_t> stored; // none: no row
    std::uint64_t expected;
    std::optional<std::int64_t> changed; // rows changed, or none for `error`
    // Read only when `changed` is none.
    SettingsKind error = SettingsKind::Persistence;
    bool runs_sql = true;
  };
  // Each case writes expected + 1. From kI64Max - 1 that gives kI64Max, which still fits; from
  // kI64Max it gives one too many; with kI64Max + 1 the expected revision itself is already too
  // large.
  const std::vector<Case> cases{
      {"the stored revision is the expected one", 1, 1, 1},
      {"later revisions go on by one", 41, 41, 1},
      {"the last revision a column holds", kI64Max - 1, kI64Max - 1, 1},
      {"a stale revision changes nothing", 3, 2, 0},
      {"a revision from the future changes nothing", 3, 4, 0},
      {"a missing section changes nothing", std::nullopt, 1, 0},
      {"a successor beyond the column", 3, kI64Max, std::nullopt, SettingsKind::RevisionOverflow,
       false},
      {"an expected revision beyond the column", 3, kI64Max + 1, std::nullopt,
       SettingsKind::RevisionOverflow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDatabase db;
    if (c.stored) {
      store_section(db, kSection, *c.stored, R"({"old":true})");
    }
    // None for the missing section, which lets the comparison at the end also prove that no row
    // was created.
    const std::optional<SectionRow> before = stored_row(db, kSection);

    std::expected<std::int64_t, OpenNapSettingsError> changed;
    int started = 0;
    {
      // Starts after the row has been stored and ends before it is read back, so only the
      // statements of the update are counted.
      StatementCounter counter(db.connection());
      changed = update_app_settings_section(db.connection(), kSection, c.expected, c.expected + 1,
                                            R"({"new":true})", "alice");
      started = counter.started();
    }
    // A stale or missing revision still runs SQL and simply matches no row; only a revision that
    // cannot be stored is refused beforehand.
    EXPECT_EQ(started > 0, c.runs_sql);
    if (!c.changed) {
      ASSERT_FALSE(changed.has_value());
      EXPECT_EQ(changed.error().kind, c.error) << error_debug(changed.error());
    } else {
      ASSERT_TRUE(changed.has_value()) << error_debug(changed.error());
      EXPECT_EQ(*changed, *c.changed);
    }
    // An empty optional is unequal to 1, so refused cases also take the branch that expects an
    // untouched row.
    if (c.changed == 1) {
      const auto after = stored_row(db, kSection);
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->revision, static_cast<std::int64_t>(c.expected + 1));
      EXPECT_EQ(after->json_value, R"({"new":true})");
      EXPECT_EQ(after->updated_by, "alice");
      EXPECT_TRUE(std::regex_match(after->updated_at,
                                   std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
          << after->updated_at;
    } else {
      EXPECT_EQ(stored_row(db, kSection), before); // time and actor included
    }
  }
}

TEST(SettingsSections, UpdateReportsRowsChangedAndRefusesRevisionsBeyondTheColumn) {
  AccountDatabase db;
  store_section(db, "open_nap_listeners", 5, "{}");
  auto& c = db.connection();
  // The row is at revision 5: expecting 4 changes nothing, expecting 5 moves it to 6, and an
  // absent section counts as zero rows, not as an error.
  EXPECT_EQ(update_app_settings_section(c, "open_nap_listeners", 4, 5, "{}", "a").value(), 0);
  EXPECT_EQ(update_app_settings_section(c, "open_nap_listeners", 5, 6, "{}", "a").value(), 1);
  EXPECT_EQ(update_app_settings_section(c, "absent", 1, 2, "{}", "a").value(), 0);
  // Any pair of revisions is stored as given; the caller keeps them one apart.
  EXPECT_EQ(update_app_settings_section(c, "open_nap_listeners", 6, kI64Max, "{}", "a").value(), 1);
  // The first pair fails on the new revision alone. In the second the new revision 1 would fit, so
  // it is the expected one that must be refused.
  for (const auto& [expected, next] :
       {std::pair{kI64Max, kI64Max + 1}, std::pair{kI64Max + 1, std::uint64_t{1}}}) {
    const auto refused =
        update_app_settings_section(c, "open_nap_listeners", expected, next, "{}", "a");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, SettingsKind::RevisionOverflow);
  }
  // Still the value from the last accepted update, so neither refusal touched the row.
  EXPECT_EQ(stored_row(db, "open_nap_listeners")->revision, kI64Max);
}

TEST(SettingsSections, ReadGivesTheStoredPairOrNothing) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> stored;
    std::optional<std::uint64_t> revision; // none: no section
    bool invalid = false;
  };
  const std::vector<Case> cases{
      {"no section", std::nullopt, std::nullopt},
      {"revision 1", 1, 1},
      {"the largest revision", static_cast<std::int64_t>(kI64Max), kI64Max},
      {"revision 0", 0, std::nullopt, true},
      {"a negative revision", -5, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDatabase db; // its connection ignores CHECK(revision > 0)
    if (c.stored) {
      store_section(db, "server_identity", *c.stored, R"({"serverId":"x"})");
    }
    // The result has two layers: the outer one tells whether the read worked, the inner one
    // whether the section exists. A stored revision of 0 or below is an error and must not look
    // like a missing section.
    const auto read = read_settings_section(db.connection(), "server_identity");
    if (c.invalid) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, SettingsKind::InvalidStoredSettings);
    } else if (!c.revision) {
      ASSERT_TRUE(read.has_value());
      EXPECT_FALSE(read->has_value());
    } else {
      ASSERT_TRUE(read.has_value() && read->has_value());
      EXPECT_EQ(**read, (StoredSettingsSection{R"({"serverId":"x"})", *c.revision}));
    }
  }
}

TEST(SettingsSections, ReadFailuresArePersistence) {
  AccountDatabase db;
  // 7.5 has no integer form, so SQLite keeps it as REAL. The read refuses that type instead of
  // rounding it.
  db.exec("INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
          "VALUES ('open_nap_runtime', 7.5, '{}', 't', 'u')");
  const auto read = read_settings_section(db.connection(), "open_nap_runtime");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, SettingsKind::Persistence);
  // The plain text stays general, while the debug text names the column and both types.
  EXPECT_EQ(error_text(read.error()), "persistent storage failed");
  EXPECT_EQ(error_debug(read.error()),
            "Persistence(Storage(WrongColumnType { column: 0, read_as: INTEGER, actual: REAL }))");
}

TEST(SettingsSections, FirstCreationStoresRevisionOneOnce) {
  AccountDatabase db;
  // The bytes appear in the stored identity as lowercase hex in groups of 4, 2, 2, 2 and 6 bytes:
  // 12 3e 45 67 becomes 123e4567.
  const std::array<std::uint8_t, 16> server_id{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3,
                                               0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  const OpenNapSettingsTexts documents{R"({"endpoints":[]})", R"({"serverFqdn":"a"})"};
  auto saved = save_settings_families(db.connection(), server_id, documents);
  ASSERT_TRUE(saved.has_value()) << error_debug(saved.error());

  // The two documents are stored unchanged, the first as listeners and the second as runtime; the
  // identity document is built from the id bytes.
  const std::pair<std::string_view, std::string> expected[] = {
      {"open_nap_listeners", R"({"endpoints":[]})"},
      {"open_nap_runtime", R"({"serverFqdn":"a"})"},
      {"server_identity", R"({"serverId":"123e4567-e89b-42d3-a456-426614174000"})"},
  };
  for (const auto& [section, json] : expected) {
    const auto row = stored_row(db, section);
    ASSERT_TRUE(row.has_value()) << section;
    EXPECT_EQ(row->revision, 1);
    EXPECT_EQ(row->json_value, json);
    EXPECT_EQ(row->updated_by, "system-bootstrap");
  }

  // No upsert: a second creation fails at its first insert and changes nothing.
  const auto before = stored_row(db, "open_nap_listeners");
  // The documents differ from the stored ones, so an overwrite would show in the comparison below.
  const auto again = save_settings_families(db.connection(), server_id,
                                            OpenNapSettingsTexts{R"({"endpoints":[1]})", "{}"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, SettingsKind::Persistence);
  EXPECT_EQ(stored_row(db, "open_nap_listeners"), before);
}

TEST(SettingsSections, CreationStopsAtTheFirstExistingSection) {
  AccountDatabase db;
  store_section(db, "open_nap_runtime", 4, "{}");
  // The caller owns this transaction. Creation must work inside it and leave the decision to roll
  // back to the caller.
  ASSERT_TRUE(db.connection().exec("BEGIN IMMEDIATE").has_value());
  const auto saved = save_settings_families(db.connection(), {}, OpenNapSettingsTexts{"{}", "{}"});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, SettingsKind::Persistence);
  // The caller's transaction is still open for it to roll back.
  EXPECT_TRUE(db.connection().in_transaction());
  ASSERT_TRUE(db.connection().exec("ROLLBACK").has_value());
  // Whatever was inserted before the conflict went with the rollback, so the two other sections
  // must be absent.
  EXPECT_FALSE(stored_row(db, "open_nap_listeners").has_value());
  EXPECT_FALSE(stored_row(db, "server_identity").has_value());
}

} // namespace
} // namespace kestrum::testing

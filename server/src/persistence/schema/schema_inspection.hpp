#pragma once

// Schema inspection of the main database: the read-only probes that the schema
// checkpoints and the tolerant migration steps are built from.
//
// Every function runs its statements on the caller's connection (inside the caller's
// transaction when there is one) and only reads. A probe that finds a difference
// answers `InvalidSchema`; an SQLite failure while preparing or stepping is `Storage`
// with SQLite's own error, unchanged.
//
// Table and index names are written into PRAGMA texts between single quotes (PRAGMA
// arguments cannot be bound). Only the fixed, built-in names of this schema are ever
// passed; a name holding anything but [a-z0-9_] is a programming error and throws
// std::logic_error.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

using SchemaCheck = std::expected<void, AccountStoreError>;

// One row of PRAGMA table_info: name (1), declared type (2), notnull (3), pk (5).
struct TableColumnInfo {
  std::string name;
  std::string declared_type;
  std::int64_t notnull = 0;
  std::int64_t pk = 0;
  friend bool operator==(const TableColumnInfo&, const TableColumnInfo&) = default;
};

// One row of PRAGMA foreign_key_list: table (2), from (3), to (4), on_update (5),
// on_delete (6). A NULL `to` (a reference to the implicit key) reads as "".
struct ForeignKeyInfo {
  std::string table;
  std::string from;
  std::string to;
  std::string on_update;
  std::string on_delete;
  friend bool operator==(const ForeignKeyInfo&, const ForeignKeyInfo&) = default;
};

// One row of PRAGMA index_list: name (1), unique (2), origin (3), partial (4).
struct IndexListEntry {
  std::string name;
  std::int64_t unique = 0;
  std::string origin;
  std::int64_t partial = 0;
  friend bool operator==(const IndexListEntry&, const IndexListEntry&) = default;
};

// One row of PRAGMA index_info: seqno (0), name (2). An expression column's NULL name
// reads as "".
struct IndexColumnInfo {
  std::int64_t seqno = 0;
  std::string name;
  friend bool operator==(const IndexColumnInfo&, const IndexColumnInfo&) = default;
};

// A settings section as stored in `app_settings`.
struct SettingsSectionRow {
  std::int64_t revision = 0;
  std::string json_value;
};

// ---- column probes ------------------------------------------------------------------------

// Whether `table` has a column named exactly `column` (case included). A missing table
// has no columns: false.
[[nodiscard]] std::expected<bool, AccountStoreError>
column_exists(Connection& connection, std::string_view table, std::string_view column);

// Every listed name must be a column of `table`; further columns and any order pass. A
// missing table fails.
[[nodiscard]] SchemaCheck require_columns(Connection& connection, std::string_view table,
                                          std::span<const std::string_view> names);

// The first column of `table` named `column` must have the declared type `type` (ASCII
// letters compared without case, equal length), the not-null flag `notnull` and the
// default expression text `default_text` exactly as SQLite reports it (e.g. "0",
// "'[]'"), or no default when `default_text` is none. A missing column fails.
[[nodiscard]] SchemaCheck check_column_definition(Connection& connection, std::string_view table,
                                                  std::string_view column, std::string_view type,
                                                  bool notnull,
                                                  std::optional<std::string_view> default_text);

// ---- whole pragma lists -------------------------------------------------------------------

[[nodiscard]] std::expected<std::vector<TableColumnInfo>, AccountStoreError>
read_table_columns(Connection& connection, std::string_view table);
[[nodiscard]] std::expected<std::vector<ForeignKeyInfo>, AccountStoreError>
read_foreign_keys(Connection& connection, std::string_view table);
[[nodiscard]] std::expected<std::vector<IndexListEntry>, AccountStoreError>
read_index_list(Connection& connection, std::string_view table);
[[nodiscard]] std::expected<std::vector<IndexColumnInfo>, AccountStoreError>
read_index_columns(Connection& connection, std::string_view index);

// ---- stored texts, counts and presence ----------------------------------------------------

// The `sql` text SQLite keeps for the object of this type ("table", "index", "trigger")
// and name; none when there is no such object or its text is NULL.
[[nodiscard]] std::expected<std::optional<std::string>, AccountStoreError>
read_stored_sql(Connection& connection, std::string_view type, std::string_view name);

// The stored text must equal one of `accepted` byte for byte; no normalisation of white
// space, case or quoting. No object, or a NULL text, fails.
[[nodiscard]] SchemaCheck check_stored_text(Connection& connection, std::string_view type,
                                            std::string_view name,
                                            std::span<const std::string_view> accepted);

// Whether an object of this type and name exists in `sqlite_schema`.
[[nodiscard]] std::expected<bool, AccountStoreError>
schema_object_exists(Connection& connection, std::string_view type, std::string_view name);

// Runs a query whose first row holds one integer and returns it.
[[nodiscard]] std::expected<std::int64_t, AccountStoreError> query_count(Connection& connection,
                                                                         std::string_view sql);
// query_count must give `expected`.
[[nodiscard]] SchemaCheck check_count(Connection& connection, std::string_view sql,
                                      std::int64_t expected);

// The integrity count probes: the fixed COUNT(*) statements that the schema
// checkpoints, the migration steps and the account import ask. Each names the rows it
// counts; the three *Table probes count `sqlite_schema` entries, so they answer 1 for a
// present table and 0 for a missing one.
enum class IntegrityCount : std::uint8_t {
  Users,                    // every `users` row, present or not
  InvalidWallopPreferences, // `user_state` rows without a user id or a known preference
  UsersWithoutUserState,
  UserStateWithoutUser,
  UsersWithoutActivity,
  UsersWithoutLinkSync,
  BansWithoutLinkSync,
  ServerLinkSettingsRow, // the single `server_link_settings` row (id 1)
  UsersWithoutPresence,  // accounts without a `registration_presence` row
  PresenceWithoutUser,
  UsersWithoutPointAccount,
  PointAccountsWithoutUser,
  GuildPeersTable, // whether the table exists
  UserActivityTable,
  UserOnlineRatesTable,
};

// The statement text of a probe, e.g. "SELECT COUNT(*) FROM users".
[[nodiscard]] std::string_view integrity_count_sql(IntegrityCount probe);

// Runs the probe on the caller's connection (inside its transaction, when there is one)
// and returns the count. Nothing is cached or kept; errors are the SQLite layer's,
// unchanged (a missing table is an SQLite error, never a count).
[[nodiscard]] std::expected<std::int64_t, SqliteError> count_rows(Connection& connection,
                                                                  IntegrityCount probe);

// "PRAGMA foreign_key_check" over the whole database must report no row.
[[nodiscard]] SchemaCheck check_foreign_keys(Connection& connection);

// The revision and document of a settings section; none when the section has no row.
[[nodiscard]] std::expected<std::optional<SettingsSectionRow>, AccountStoreError>
read_settings_section_row(Connection& connection, std::string_view section);

} // namespace kestrum

#include "persistence/schema/schema_inspection.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/column_reader.hpp"

namespace kestrum {
namespace {

// PRAGMA arguments are written into the text, so only plain built-in names may pass.
std::string pragma_text(std::string_view pragma, std::string_view name) {
  const bool plain = !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!plain) {
    throw std::logic_error(fmt::format("schema name not allowed in a PRAGMA: {:?}", name));
  }
  return fmt::format("PRAGMA {}('{}')", pragma, name);
}

// Carries the default text on top of what TableColumnInfo offers; check_column_definition needs
// it, and read_table_columns drops it.
struct PragmaColumn {
  std::string name;
  std::string declared_type;
  std::int64_t notnull = 0;
  // None when SQLite reports NULL, that is, when the column was declared without a DEFAULT clause.
  std::optional<std::string> default_text;
  // 0 for a column outside the primary key, otherwise its position in the key counted from 1.
  std::int64_t pk = 0;
};

std::expected<std::vector<PragmaColumn>, AccountStoreError>
read_pragma_columns(Connection& connection, std::string_view table) {
  // SQLite answers table_info for an unknown table with no rows and no error, so an empty vector
  // is how callers learn that the table is missing.
  return query_rows(connection, pragma_text("table_info", table), [](const Statement& row) {
    return read_row<PragmaColumn, SqliteError>(row, [](ColumnReader& r, PragmaColumn& column) {
      r.columns(1, column.name, column.declared_type, column.notnull, column.default_text,
                column.pk);
    });
  });
}

} // namespace

std::expected<bool, AccountStoreError> column_exists(Connection& connection, std::string_view table,
                                                     std::string_view column) {
  auto columns = read_pragma_columns(connection, table);
  if (!columns) {
    return std::unexpected(std::move(columns.error()));
  }
  // The comparison is exact although SQLite itself ignores ASCII case in column names: "Level" is
  // not found when the table declares "level".
  return std::ranges::any_of(*columns, [&](const PragmaColumn& c) { return c.name == column; });
}

SchemaCheck require_columns(Connection& connection, std::string_view table,
                            std::span<const std::string_view> names) {
  auto columns = read_pragma_columns(connection, table);
  if (!columns) {
    return std::unexpected(std::move(columns.error()));
  }
  // Without this test a missing table would pass when `names` is empty, since the loop below would
  // then have nothing to check.
  if (columns->empty()) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  for (std::string_view name : names) {
    if (std::ranges::none_of(*columns, [&](const PragmaColumn& c) { return c.name == name; })) {
      return std::unexpected(AccountStoreError::invalid_schema());
    }
  }
  return {};
}

SchemaCheck check_column_definition(Connection& connection, std::string_view table,
                                    std::string_view column, std::string_view type, bool notnull,
                                    std::optional<std::string_view> default_text) {
  auto columns = read_pragma_columns(connection, table);
  if (!columns) {
    return std::unexpected(std::move(columns.error()));
  }
  const auto found =
      std::ranges::find_if(*columns, [&](const PragmaColumn& c) { return c.name == column; });
  // The order of the tests matters: the end test must come before `found` is dereferenced, and the
  // has_value comparison must come before the last test, which reads found->default_text on the
  // strength of `default_text` being set. A column with DEFAULT 0 therefore fails both against
  // none and against "1".
  if (found == columns->end() || !encoding::ascii_iequals(found->declared_type, type) ||
      found->notnull != (notnull ? 1 : 0) ||
      found->default_text.has_value() != default_text.has_value() ||
      (default_text && *found->default_text != *default_text)) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  return {};
}

std::expected<std::vector<TableColumnInfo>, AccountStoreError>
read_table_columns(Connection& connection, std::string_view table) {
  auto columns = read_pragma_columns(connection, table);
  if (!columns) {
    return std::unexpected(std::move(columns.error()));
  }
  std::vector<TableColumnInfo> out;
  out.reserve(columns->size());
  for (auto& c : *columns) {
    // The strings are moved out because `columns` is local and not read again.
    out.push_back({std::move(c.name), std::move(c.declared_type), c.notnull, c.pk});
  }
  return out;
}

std::expected<std::vector<ForeignKeyInfo>, AccountStoreError>
read_foreign_keys(Connection& connection, std::string_view table) {
  // A key over several columns yields one row per column. The key's id and sequence number (result
  // columns 0 and 1) are not read, so the result does not tell which rows belong to one key.
  return query_rows(connection, pragma_text("foreign_key_list", table),
                    [](const Statement& row) -> std::expected<ForeignKeyInfo, SqliteError> {
                      ColumnReader r(row);
                      // Braced initialisation evaluates left to right, so the fields are read in
                      // column order. Only `to` may be NULL, hence the optional read for column 4.
                      ForeignKeyInfo info{r.text(2), r.text(3), r.optional_text(4).value_or(""),
                                          r.text(5), r.text(6)};
                      return r.finish<ForeignKeyInfo, SqliteError>(std::move(info));
                    });
}

std::expected<std::vector<IndexListEntry>, AccountStoreError>
read_index_list(Connection& connection, std::string_view table) {
  return query_rows(connection, pragma_text("index_list", table), [](const Statement& row) {
    return read_row<IndexListEntry, SqliteError>(row, [](ColumnReader& r, IndexListEntry& entry) {
      // Result columns 1 to 4, matched by position. The list also holds the indexes SQLite makes
      // by itself for UNIQUE and PRIMARY KEY, which `origin` tells apart from those of CREATE
      // INDEX.
      r.columns(1, entry.name, entry.unique, entry.origin, entry.partial);
    });
  });
}

std::expected<std::vector<IndexColumnInfo>, AccountStoreError>
read_index_columns(Connection& connection, std::string_view index) {
  return query_rows(connection, pragma_text("index_info", index),
                    [](const Statement& row) -> std::expected<IndexColumnInfo, SqliteError> {
                      ColumnReader r(row);
                      // Result column 1, the column's number in the table, is skipped. An unknown
                      // index gives no rows, so the caller sees an empty list and no error.
                      IndexColumnInfo info{r.integer(0), r.optional_text(2).value_or("")};
                      return r.finish<IndexColumnInfo, SqliteError>(std::move(info));
                    });
}

std::expected<std::optional<std::string>, AccountStoreError>
read_stored_sql(Connection& connection, std::string_view type, std::string_view name) {
  // Two levels of optional come back: the outer one is empty when no row matched, the inner one
  // when the row's sql is NULL, as it is for an automatic index.
  auto stored =
      find_first_row(connection, "SELECT sql FROM sqlite_schema WHERE type = ?1 AND name = ?2",
                     read_optional_text_column, type, name);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // Folds both cases into a single none, so a caller cannot tell a missing object from one without
  // a text.
  return stored->value_or(std::nullopt);
}

SchemaCheck check_stored_text(Connection& connection, std::string_view type, std::string_view name,
                              std::span<const std::string_view> accepted) {
  auto stored = read_stored_sql(connection, type, name);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // has_value is tested before `**stored` (first the expected, then the optional) is read. An
  // empty `accepted` list matches nothing and so fails.
  if (!stored->has_value() ||
      std::ranges::find(accepted, std::string_view(**stored)) == accepted.end()) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  return {};
}

std::expected<bool, AccountStoreError>
schema_object_exists(Connection& connection, std::string_view type, std::string_view name) {
  auto statement = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = ?1 AND name = ?2)");
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto bound = statement->bind_all(type, name); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  if (auto row = statement->step_row(); !row) {
    return std::unexpected(std::move(row.error()));
  }
  auto exists = statement->read_int64(0);
  if (!exists) {
    return std::unexpected(std::move(exists.error()));
  }
  return *exists != 0;
}

std::expected<std::int64_t, AccountStoreError> query_count(Connection& connection,
                                                           std::string_view sql) {
  // Same call as in count_rows; the difference is that the error leaves here as an
  // AccountStoreError.
  return query_int64(connection, sql);
}

SchemaCheck check_count(Connection& connection, std::string_view sql, std::int64_t expected) {
  auto count = query_count(connection, sql);
  if (!count) {
    return std::unexpected(std::move(count.error()));
  }
  // A count that could not be taken has already returned as an SQLite failure, so InvalidSchema
  // here means that the query ran and gave another number.
  if (*count != expected) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  return {};
}

// The returned views point at string literals and stay valid for the life of the program. The LEFT
// JOIN probes count rows without a partner: with three users of whom two have a user_state row,
// UsersWithoutUserState gives 1.
std::string_view integrity_count_sql(IntegrityCount probe) {
  switch (probe) {
  case IntegrityCount::Users:
    return "SELECT COUNT(*) FROM users";
  case IntegrityCount::InvalidWallopPreferences:
    // The IS NULL tests are needed because NULL NOT IN (...) is NULL, which WHERE treats as false;
    // a NULL preference would otherwise go uncounted.
    return "SELECT COUNT(*) FROM user_state WHERE user_id IS NULL OR generic_wallop_preference "
           "IS NULL OR generic_wallop_preference NOT IN ('visible', 'hidden')";
  case IntegrityCount::UsersWithoutUserState:
    return "SELECT COUNT(*) FROM users LEFT JOIN user_state ON user_state.user_id = users.id "
           "WHERE user_state.user_id IS NULL";
  case IntegrityCount::UserStateWithoutUser:
    return "SELECT COUNT(*) FROM user_state LEFT JOIN users ON users.id = user_state.user_id "
           "WHERE users.id IS NULL";
  case IntegrityCount::UsersWithoutActivity:
    return "SELECT COUNT(*) FROM users LEFT JOIN user_activity ON user_activity.user_id = "
           "users.id WHERE user_activity.user_id IS NULL";
  case IntegrityCount::UsersWithoutLinkSync:
    return "SELECT COUNT(*) FROM users LEFT JOIN user_link_sync ON user_link_sync.user_id = "
           "users.id WHERE user_link_sync.user_id IS NULL";
  case IntegrityCount::BansWithoutLinkSync:
    return "SELECT COUNT(*) FROM ban_entries LEFT JOIN ban_link_sync ON ban_link_sync.ban_id = "
           "ban_entries.id WHERE ban_link_sync.ban_id IS NULL";
  case IntegrityCount::ServerLinkSettingsRow:
    // Gives 1 or 0, because `id` is the table's primary key.
    return "SELECT COUNT(*) FROM server_link_settings WHERE id = 1";
  case IntegrityCount::UsersWithoutPresence:
    return "SELECT COUNT(*) FROM users LEFT JOIN registration_presence ON "
           "registration_presence.user_id = users.id WHERE registration_presence.user_id IS NULL";
  case IntegrityCount::PresenceWithoutUser:
    return "SELECT COUNT(*) FROM registration_presence LEFT JOIN users ON users.id = "
           "registration_presence.user_id WHERE users.id IS NULL";
  case IntegrityCount::UsersWithoutPointAccount:
    return "SELECT COUNT(*) FROM users LEFT JOIN point_accounts ON point_accounts.user_id = "
           "users.id WHERE point_accounts.user_id IS NULL";
  case IntegrityCount::PointAccountsWithoutUser:
    return "SELECT COUNT(*) FROM point_accounts LEFT JOIN users ON users.id = "
           "point_accounts.user_id WHERE users.id IS NULL";
  case IntegrityCount::GuildPeersTable:
    return "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'guild_peers'";
  case IntegrityCount::UserActivityTable:
    return "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'user_activity'";
  case IntegrityCount::UserOnlineRatesTable:
    return "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = "
           "'user_online_rates'";
  }
  // Reached for a value outside the enumerators, such as one made by a cast. The switch has no
  // default, so a compiler can warn when a new enumerator lacks its statement.
  throw std::logic_error("unknown integrity count probe");
}

std::expected<std::int64_t, SqliteError> count_rows(Connection& connection, IntegrityCount probe) {
  // query_int64 refuses a statement that declares parameters and answers NoRows for a
  // statement without a row.
  return query_int64(connection, integrity_count_sql(probe));
}

SchemaCheck check_foreign_keys(Connection& connection) {
  // Reports one row per violating reference, whether or not foreign key enforcement is switched on
  // for the connection.
  auto statement = connection.prepare("PRAGMA foreign_key_check");
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  auto stepped = statement->step();
  if (!stepped) {
    return std::unexpected(std::move(stepped.error()));
  }
  // The first row settles the answer, so the statement is dropped without stepping through the
  // rest.
  if (*stepped) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  return {};
}

std::expected<std::optional<SettingsSectionRow>, AccountStoreError>
read_settings_section_row(Connection& connection, std::string_view section) {
  const auto read = [](const Statement& row) -> std::expected<SettingsSectionRow, SqliteError> {
    auto revision = row.read_int64(0);
    if (!revision) {
      return std::unexpected(std::move(revision.error()));
    }
    auto json_value = row.read_text(1);
    if (!json_value) {
      return std::unexpected(std::move(json_value.error()));
    }
    return SettingsSectionRow{*revision, std::move(*json_value)};
  };
  // `section` is the primary key of app_settings, so the first row is the single possible one.
  return find_first_row(connection,
                        "SELECT revision, json_value FROM app_settings WHERE section = ?1", read,
                        section);
}

} // namespace kestrum

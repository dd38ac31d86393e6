#pragma once

// A migrated main database with a connection for account and ban row tests, and helpers
// that store accounts and bans with plain SQL. The connection ignores CHECK constraints,
// so tests can store the impossible values (negative counters, level 6, unknown words)
// that the readers and checks must refuse.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "server/persistence/migration_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum::testing {

// A 16-byte id ending in `n`, and the SQL literal of any byte string.
inline std::string test_id(unsigned char n) {
  std::string id(16, '\0');
  id[0] = '\x5a';
  id[15] = static_cast<char>(n);
  return id;
}

inline std::string blob_literal(std::string_view bytes) {
  std::string literal = "X'";
  for (const char c : bytes) {
    literal += fmt::format("{:02X}", static_cast<unsigned char>(c));
  }
  literal += '\'';
  return literal;
}

// The account id whose 16 bytes are `test_id(n)`.
inline AccountId account(unsigned char n) {
  return *account_id_from_bytes(test_id(n));
}

class AccountDatabase {
public:
  // Migrating a new file takes a while, so one migrated file per test program is copied.
  AccountDatabase() {
    std::filesystem::copy_file(migrated_template(), dir_.file("main.sqlite"));
    database_.emplace(Database::without_migration(dir_.file("main.sqlite")));
    connection_.emplace(connect_to(dir_.file("main.sqlite")));
    exec("PRAGMA ignore_check_constraints = ON");
  }

  Connection& connection() { return *connection_; }
  const Database& database() const { return *database_; }

  // A restart: the database is opened again from its file, as a new process opens it.
  void reopen() {
    database_.reset();
    database_.emplace(Database::without_migration(dir_.file("main.sqlite")));
  }

  void exec(const std::string& sql) { exec_or_throw(*connection_, sql); }

  // A registered account: `users`, `user_state`, `user_link_sync` (unless
  // `link_sync` is false) and `registration_presence` rows. `id_sql` is an SQL
  // expression, so a test can store an id of another length or storage class.
  void add_account(const std::string& id_sql, const std::string& name, bool present = true,
                   bool link_sync = true) {
    exec(fmt::format("INSERT INTO users (id, username, username_key, username_key_version, "
                     "password_hash, password_kind, level, enabled, created_at, updated_at, "
                     "created_by) VALUES ({0}, '{1}', lower('{1}'), 1, 'stored-hash', 'normal', "
                     "1, 1, 10, 10, 'test')",
                     id_sql, name));
    exec(fmt::format("INSERT INTO user_state (user_id, generic_wallop_preference) VALUES ({}, "
                     "'visible')",
                     id_sql));
    if (link_sync) {
      // Its version as an upgraded database gives it: the last-seen time in milliseconds.
      exec(fmt::format("INSERT INTO user_link_sync (user_id, downloads, uploads, last_ipv4, "
                       "last_seen, state_bits, created, created_by, last_set_by, changed_at) "
                       "VALUES ({}, 3, 4, 67305985, 1000, 5, 100, 'creator', 'setter', 1000000)",
                       id_sql));
    }
    exec(fmt::format("INSERT INTO registration_presence (user_id, present) VALUES ({}, {})", id_sql,
                     present ? 1 : 0));
  }
  void add_account(unsigned char n, const std::string& name, bool present = true,
                   bool link_sync = true) {
    add_account(blob_literal(test_id(n)), name, present, link_sync);
  }

  // The `point_accounts` row of account `n`: `balance` points as of `updated_at`.
  void add_points(unsigned char n, std::int64_t balance, const std::string& updated_at) {
    exec(fmt::format("INSERT INTO point_accounts (user_id, balance, updated_at) VALUES ({}, {}, "
                     "'{}')",
                     blob_literal(test_id(n)), balance, updated_at));
  }

  Statement prepare(std::string_view sql) {
    auto statement = connection_->prepare(sql);
    if (!statement) {
      throw std::runtime_error(std::string(sql) + ": " + error_text(statement.error()));
    }
    return std::move(*statement);
  }

private:
  static const std::filesystem::path& migrated_template() {
    static const ScratchDir dir;
    static const std::filesystem::path path = [] {
      const std::filesystem::path file = dir.file("template.sqlite");
      auto opened = Database::open(file);
      if (!opened) {
        throw std::runtime_error(error_debug(opened.error()));
      }
      return file;
    }();
    return path;
  }

  ScratchDir dir_;
  std::optional<Database> database_;
  std::optional<Connection> connection_;
};

// Column 0 of the first row of `sql` on the fixture's connection, for checks; a failed
// query throws. `text` answers "<none>" for NULL and for no row.
inline std::int64_t number(AccountDatabase& db, const std::string& sql) {
  auto value = query_int64(db.connection(), sql);
  if (!value) {
    throw std::runtime_error(sql + ": " + error_text(value.error()));
  }
  return *value;
}

inline std::string text(AccountDatabase& db, const std::string& sql) {
  return query_optional_text(db.connection(), sql).value().value_or("<none>");
}

// "<rate rounded to 6 places> <online> <updated>" of account `n`'s online rate, or "<none>".
inline std::string online_rate_text(AccountDatabase& db, unsigned char n) {
  return text(db, fmt::format("SELECT printf('%.6f', online_rate) || ' ' || rate_online || ' ' || "
                              "rate_updated_at FROM user_online_rates WHERE user_id = {}",
                              blob_literal(test_id(n))));
}

// The column list of the administration listing with the stored online rate in place of
// the SQL function the listing registers, in the default order.
inline constexpr std::string_view kTestRegisteredUserListing =
    "SELECT username_key, hex(users.id), users.id, username, level, point_accounts.balance, "
    "EXISTS(SELECT 1 FROM friend_accounts WHERE friend_accounts.account_id = users.id), "
    "user_link_sync.last_ipv6, user_link_sync.last_seen, user_link_sync.last_ipv4, "
    "user_link_sync.state_bits, user_link_sync.downloads, user_link_sync.uploads, "
    "user_link_sync.credential_encoding, user_link_sync.password_ciphertext, "
    "user_online_rates.online_rate FROM users JOIN registration_presence ON "
    "registration_presence.user_id = users.id LEFT JOIN point_accounts ON point_accounts.user_id "
    "= users.id LEFT JOIN user_link_sync ON user_link_sync.user_id = users.id LEFT JOIN "
    "user_online_rates ON user_online_rates.user_id = users.id WHERE registration_presence.present "
    "= 1 ORDER BY username_key, hex(users.id)";

} // namespace kestrum::testing

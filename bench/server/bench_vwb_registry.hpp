#pragma once

// The backup registry the registry benchmarks run over: a fresh one in a scratch folder,
// filled by the benchmark's own SQL before the timed part. A failed setup step throws,
// naming the step.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/database/backup_database.hpp"
#include "vwb/database/registry_open.hpp"

namespace kestrum::bench {

// The moment the backup benches' records are dated from and their passes run at.
inline constexpr std::int64_t kNow = 1'800'000'000;

template <class T> T must(std::expected<T, SqliteError> value, const char* what) {
  if (!value) {
    throw std::runtime_error(fmt::format("{}: {}", what, error_text(value.error())));
  }
  return std::move(*value);
}

inline void must(std::expected<void, SqliteError> value, const char* what) {
  if (!value) {
    throw std::runtime_error(fmt::format("{}: {}", what, error_text(value.error())));
  }
}

// Owners 1 .. `count` (user key "user<i - 1>"), each with one device: device i, PC i - 1
// as 16 ASCII digits, offering 10 MB, online at rate 0.5.
inline void seed_vwb_owners_with_devices(Connection& connection, int count) {
  const std::string last = std::to_string(count - 1);
  must(connection.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       last +
                       ") INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, "
                       "created_at) SELECT i + 1, 'user' || i, randomblob(32), 1, 1 FROM n"),
       "owners");
  must(connection.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       last +
                       ") INSERT INTO backup_devices (id, owner_id, pc_id, provided_bytes, "
                       "online_rate, rate_online, rate_updated_at, storage_seen_at, created_at) "
                       "SELECT i + 1, i + 1, CAST(printf('%016d', i) AS BLOB), 10000000, 0.5, 1, "
                       "1, 1, 1 FROM n"),
       "devices");
}

// A private unit for each of owners 1 .. `count`: unit i of owner i for PC i - 1 (as
// seeded above), of `size_bytes`, 5 fragments required.
inline void seed_vwb_private_units(Connection& connection, int count, std::int64_t size_bytes) {
  must(connection.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(count - 1) +
                       ") INSERT INTO backup_objects (id, owner_id, object_key, kind, pc_id, "
                       "size_bytes, required_count, created_at) SELECT i + 1, i + 1, "
                       "randomblob(16), 'private', CAST(printf('%016d', i) AS BLOB), " +
                       std::to_string(size_bytes) + ", 5, 1 FROM n"),
       "objects");
}

// Empties `folder`, opens a registry with its data root at `root` (the folder or one below
// it) as of `now`, and hands one connection to it to `populate`; none when it did not open
// (said on stderr).
template <class Populate>
std::optional<VwbBackupDatabase> seeded_vwb_registry(const std::filesystem::path& folder,
                                                     const std::filesystem::path& root,
                                                     std::int64_t now, Populate populate) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(root);
  const auto database = VwbBackupDatabase::in_data_root(root);
  if (!open_vwb_registry({database, folder / "main.sqlite", now, {}})) {
    std::fprintf(stderr, "the registry did not open\n");
    return std::nullopt;
  }
  auto connection = open_backup_connection(database);
  populate(*connection);
  return database;
}

} // namespace kestrum::bench

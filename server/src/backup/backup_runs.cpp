/*
 * Makes the hourly, manual and pre-import generations through create_backup_generation and decides
 * which copies stay. The hourly run writes its copy first, compares it with the newest other
 * listed generation, and then either takes the new copy back or applies the retention. The
 * comparison attaches both copies to one read-only connection and lets SQLite compare them table
 * by table. The first failing step ends a run and its error is returned, with the steps already
 * done left as they are.
 */
#include "backup/backup_runs.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "backup/backup_files.hpp"
#include "backup/backup_listing.hpp"
#include "backup/main_database_audit.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// Only the rows of this table are passed over; its definition still takes part in the schema
// comparison.
constexpr std::string_view kIgnoredTable = "metric_buckets";

// Wraps a name for use as an SQL identifier and doubles each quote inside it, so a"b becomes
// "a""b". Table names cannot be bound as parameters, so they have to be written into the statement
// text.
std::string quoted_name(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    quoted += c;
    if (c == '"') {
      quoted += '"';
    }
  }
  quoted += '"';
  return quoted;
}

// Gives name and definition of each table, sorted by name so that the lists of two databases can
// be compared with a plain ==. `schema` goes into the SQL unquoted, so it must be a fixed name
// such as "main" or "older". The coalesce turns a missing definition into empty text, which can be
// read like the others.
std::expected<std::vector<std::pair<std::string, std::string>>, SqliteError>
table_schemas(Connection& connection, std::string_view schema) {
  std::vector<std::pair<std::string, std::string>> tables;
  auto statement = connection.prepare("SELECT name, coalesce(sql, '') FROM " + std::string(schema) +
                                      ".sqlite_master WHERE type = 'table' ORDER BY name");
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  for (;;) {
    auto row = statement->step();
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    // A step without a row is the normal end of the result, not an error.
    if (!*row) {
      return tables;
    }
    auto name = statement->read_text(0);
    auto sql = statement->read_text(1);
    if (!name || !sql) {
      return std::unexpected(!name ? std::move(name.error()) : std::move(sql.error()));
    }
    tables.emplace_back(std::move(*name), std::move(*sql));
  }
}

// The newest listed generation other than `own`: the largest createdAtUnix, the later
// listed on equal times.
const BackupManifest* newest_other(const std::vector<BackupManifest>& listed, std::string_view own) {
  // The answer points into `listed`, so the vector must outlive it and stay unchanged. It is null
  // when the list is empty or holds nothing but `own`.
  const BackupManifest* newest = nullptr;
  for (const BackupManifest& manifest : listed) {
    if (manifest.database_file != own &&
        (newest == nullptr || manifest.created_at_unix >= newest->created_at_unix)) {
      newest = &manifest;
    }
  }
  return newest;
}

// A file that is already gone counts as removed, because fs::remove sets no error for a missing
// path.
std::expected<void, MainBackupError> remove_file(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error) {
    return std::unexpected(backup_io_error(error));
  }
  return {};
}

// A generation past the retention: copy, manifest, then each side file present.
std::expected<void, MainBackupError> remove_generation(const fs::path& directory,
                                                       const BackupManifest& manifest) {
  // If a later step fails, the manifest left behind no longer counts as a generation, since the
  // listing wants a copy beside it.
  const fs::path copy = directory / manifest.database_file;
  if (auto removed = remove_file(copy); !removed) {
    return removed;
  }
  if (auto removed = remove_file(database_family_path(copy, ".json")); !removed) {
    return removed;
  }
  for (const std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path side = database_family_path(copy, suffix);
    std::error_code error;
    // The status is taken without following links, so a link with a side file's name is left
    // alone. A status that cannot be read counts as no side file.
    if (fs::is_regular_file(fs::symlink_status(side, error))) {
      if (auto removed = remove_file(side); !removed) {
        return removed;
      }
    }
  }
  return {};
}

std::expected<void, MainBackupError> apply_retention(const BackupRestoreState& state) {
  auto retention = read_backup_retention_days(state);
  if (!retention) {
    return std::unexpected(std::move(retention.error()));
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // A clock set before 1970 gives no usable cut-off, so the run stops before anything is removed.
  if (now < 0) {
    return std::unexpected(backup_invalid());
  }
  // The days are widened before the multiplication, so even the largest 32-bit retention fits.
  // With 90 days the period is 7,776,000 seconds: at time 10,000,000 the cut-off is 2,224,000, a
  // generation from that very second stays, and one from 2,223,999 goes.
  const std::int64_t cut_off = now - static_cast<std::int64_t>(*retention) * 86400;
  auto listed = list_backup_generations(state.backups_directory);
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  // Newest first, so that index 0 is the generation the loop below spares whatever its age. On
  // equal times the first listed one takes that place. An empty list never enters the loop.
  std::stable_sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) {
    return a.created_at_unix > b.created_at_unix;
  });
  for (std::size_t i = 1; i < listed->size(); ++i) {
    if ((*listed)[i].created_at_unix < cut_off) {
      if (auto removed = remove_generation(state.backups_directory, (*listed)[i]); !removed) {
        return removed;
      }
    }
  }
  return {};
}

} // namespace

// Compares the table definitions first and then the rows of one table after another, and stops at
// the first difference.
std::expected<bool, MainBackupError> same_contents_apart_from_metrics(const fs::path& copy,
                                                                      const fs::path& other) {
  auto connection = open_backup_read_only(copy);
  if (!connection) {
    return std::unexpected(backup_sqlite_error(std::move(connection.error())));
  }
  // The connection takes URI names, so the other copy is attached read-only as well.
  if (auto attached = execute(*connection, "ATTACH DATABASE ?1 AS older",
                              backup_read_only_uri(other));
      !attached) {
    return std::unexpected(backup_sqlite_error(std::move(attached.error())));
  }
  auto ours = table_schemas(*connection, "main");
  auto theirs = table_schemas(*connection, "older");
  if (!ours || !theirs) {
    return std::unexpected(backup_sqlite_error(!ours ? std::move(ours.error())
                                                     : std::move(theirs.error())));
  }
  // Must come before the row queries: they name each table in both databases, and EXCEPT needs the
  // same number of columns on both sides.
  if (*ours != *theirs) {
    return false;
  }
  for (const auto& [name, sql] : *ours) {
    if (name == kIgnoredTable) {
      continue;
    }
    const std::string table = quoted_name(name);
    // The metric table's own counter moves with its rows.
    const std::string rows = name == "sqlite_sequence"
                                 ? "SELECT * FROM {}.sqlite_sequence WHERE name <> 'metric_buckets'"
                                 : "SELECT * FROM {}." + table;
    // Replaces only the first placeholder, which stands before the table name, so a table whose
    // own name contains {} is still addressed correctly.
    auto in = [&rows](std::string_view schema) {
      std::string text = rows;
      text.replace(text.find("{}"), 2, schema);
      return text;
    };
    // EXCEPT looks only for rows of the new copy that the older one lacks, so the counts are
    // needed as well. If the new copy holds 1 and 2 and the older one 1, 2 and 3, EXCEPT finds
    // nothing, but the counts 2 and 3 differ.
    auto same = query_int64(*connection, "SELECT (SELECT count(*) FROM (" + in("main") +
                                             ")) = (SELECT count(*) FROM (" + in("older") +
                                             ")) AND NOT EXISTS (" + in("main") + " EXCEPT " +
                                             in("older") + ")");
    if (!same) {
      return std::unexpected(backup_sqlite_error(std::move(same.error())));
    }
    if (*same == 0) {
      return false;
    }
  }
  return true;
}

std::expected<bool, MainBackupError> run_hourly_backup(const BackupRestoreState& state) {
  auto created = create_backup_generation(state, "hourly");
  if (!created) {
    return std::unexpected(std::move(created.error()));
  }
  auto listed = list_backup_generations(state.backups_directory);
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  // The new copy can be in the list too, so it is left out by name; otherwise it would be compared
  // with itself and found equal. The other generation may be of any kind. Without one, the new
  // copy is kept.
  if (const BackupManifest* newest = newest_other(*listed, created->database_file)) {
    const fs::path copy = state.backups_directory / created->database_file;
    auto same = same_contents_apart_from_metrics(copy, state.backups_directory /
                                                           newest->database_file);
    if (!same) {
      return std::unexpected(std::move(same.error()));
    }
    if (*same) {
      // An unchanged run ends in this branch and does not reach the retention, so the only
      // generation it removes is its own.
      if (auto removed = remove_file(copy); !removed) {
        return std::unexpected(std::move(removed.error()));
      }
      if (auto removed = remove_file(database_family_path(copy, ".json")); !removed) {
        return std::unexpected(std::move(removed.error()));
      }
      return false;
    }
  }
  if (auto kept = apply_retention(state); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return true;
}

std::expected<admin_api::BackupSettingsDocument, MainBackupError>
run_manual_backup(const BackupRestoreState& state, std::string_view actor) {
  if (auto created = create_backup_generation(state, "manual"); !created) {
    return std::unexpected(std::move(created.error()));
  }
  // The row is written to the live database after the copy was made, so the copy does not contain
  // the record of its own creation.
  if (auto recorded = record_database_audit_event(state.database, actor,
                                                  AuditAction::DatabaseBackupManual,
                                                  AuditOutcome::Success);
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  // The log is optional and its result is dropped on purpose: a failed log entry does not fail the
  // backup, unlike the audit row above.
  if (state.operation_log) {
    (void)state.operation_log->record_audit(actor, AuditAction::DatabaseBackupManual, "main.sqlite",
                                            AuditOutcome::Success, std::nullopt);
  }
  return build_backup_settings_view(state);
}

// Neither compares nor applies the retention, so each successful call leaves its copy in place,
// even when the contents equal those of an earlier one.
std::expected<std::string, MainBackupError> create_pre_import_backup(const Database& database,
                                                                     const fs::path& data_root) {
  auto created =
      create_backup_generation(BackupRestoreState::for_data_root(database, data_root), "pre-import");
  if (!created) {
    return std::unexpected(std::move(created.error()));
  }
  return std::move(created->database_file);
}

} // namespace kestrum

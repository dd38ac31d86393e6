/*
 * Builds the imported database in a copy and swaps it in through the restore mechanism.
 * run_vantrel_import makes the checks and the backup, stage_import_copy fills a copy of that
 * backup and renames it to the pending restore, and replace_main_database then swaps it in.
 * vantrel_user_rows and vantrel_import_summary turn the source and the plan into the account rows
 * and the audit details, which one store call receives together. How a failure is cleaned up
 * depends on how far the run got, because the copy changes its path at the rename.
 */
#include "import/writing/vantrel_import_run.hpp"

#include <algorithm>
#include <utility>

#include "backup/backup_files.hpp"
#include "backup/backup_runs.hpp"
#include "backup/main_database_audit.hpp"
#include "backup/main_restore.hpp"
#include "backup/restore_staging.hpp"
#include "core/user_level.hpp"
#include "import/writing/vantrel_import_target.hpp"
#include "import/writing/vantrel_settings_apply.hpp"
#include "persistence/access/ban_lists.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// For failures that carry only a text, such as file system errors; store errors go through
// import_error_from_store instead.
std::unexpected<VantrelImportError> staged_copy_failure(std::string debug) {
  return std::unexpected(
      VantrelImportError{VantrelImportError::StagedCopy{ImportErrorSource{std::move(debug)}}});
}

JsonValue line_array(const std::vector<std::uint64_t>& lines) {
  JsonValue::Array array;
  array.reserve(lines.size());
  for (const auto line : lines) {
    array.emplace_back(line);
  }
  return array;
}

// An absent value becomes JSON null, so the summary still has the member.
JsonValue optional_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue(nullptr);
}

bool contains_line(const std::vector<std::uint64_t>& lines, std::uint64_t line) {
  return std::ranges::find(lines, line) != lines.end();
}

// The path, unless looking at it says it does not exist; a failure to look counts as
// present, so nothing that may be there goes unnamed.
std::optional<std::string> path_unless_missing(const fs::path& path) {
  // symlink_status does not follow links, so a link whose target is gone still counts as present.
  std::error_code error;
  (void)fs::symlink_status(path, error);
  if (error == std::errc::no_such_file_or_directory) {
    return std::nullopt;
  }
  if (!error && !fs::exists(fs::symlink_status(path, error))) {
    return std::nullopt;
  }
  return path.string();
}

// Looks for the rollback and pending files at the time of the call, so the error names just those
// that may still be on disk.
VantrelImportError build_undo_failure(std::string failure, const fs::path& data_root,
                                      std::string backup_file) {
  return VantrelImportError{VantrelImportError::ReplaceNotUndone{
      std::move(failure), std::move(backup_file),
      path_unless_missing(restore_rollback_path(data_root)),
      path_unless_missing(pending_restore_path(data_root))}};
}

// What was written into the staged copy. Both counts are those the store calls returned, not the
// sizes of the source lists.
struct StagedCounts {
  std::uint64_t bans = 0;
  std::uint64_t users = 0;
  std::vector<std::uint64_t> unusable_password_lines;
};

std::expected<StagedCounts, VantrelImportError>
import_users_with_summary(const VantrelSource& source, const PreparedImport& prepared,
                          const Database& staged, std::string_view backup_file,
                          std::uint64_t imported_bans) {
  auto rows = vantrel_user_rows(source, prepared);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  // Taken before anything is written, because the summary with this count is itself an argument of
  // the write.
  const std::uint64_t count = rows->accounts.size();
  const std::string details =
      vantrel_import_summary(source, prepared, backup_file, imported_bans, count,
                             rows->unusable_password_lines, rows->refused_name_lines)
          .to_json_text();
  auto written = import_vantrel_accounts(staged, rows->accounts, details);
  if (!written) {
    return std::unexpected(import_error_from_store(std::move(written.error())));
  }
  // The lines are moved out only now, after the summary has read them.
  return StagedCounts{imported_bans, *written, std::move(rows->unusable_password_lines)};
}

std::expected<StagedCounts, VantrelImportError>
stage_import_copy(const VantrelSource& source, const PreparedImport& prepared,
                  const fs::path& backup, const fs::path& staged_path, const fs::path& data_root,
                  std::string_view backup_file) {
  // Clears what an earlier run may have left. SQLite could apply an old journal beside the new
  // copy to it when the copy is opened.
  if (auto removed = remove_database_family_with_journal(staged_path); !removed) {
    return staged_copy_failure(error_debug(removed.error()));
  }
  std::error_code copy_error;
  fs::copy_file(backup, staged_path, fs::copy_options::overwrite_existing, copy_error);
  if (copy_error) {
    return staged_copy_failure(copy_error.message());
  }
  // Declared outside the block below, which ends the life of the database object before the file
  // is renamed.
  StagedCounts counts;
  {
    auto staged = Database::open(staged_path);
    if (!staged) {
      return std::unexpected(import_error_from_store(std::move(staged.error())));
    }
    if (auto applied = apply_imported_settings(prepared.plan, prepared.user_id_blacklist, *staged);
        !applied) {
      return std::unexpected(applied.error());
    }
    const auto bans = link_ban_rows(source.bans);
    auto inserted = insert_imported_bans(*staged, bans);
    if (!inserted) {
      return std::unexpected(import_error_from_store(std::move(inserted.error())));
    }
    // Users come after the bans because their audit summary carries the number of bans inserted.
    auto users = import_users_with_summary(source, prepared, *staged, backup_file, *inserted);
    if (!users) {
      return std::unexpected(users.error());
    }
    counts = std::move(*users);
    if (auto finished = finalize_staged_database(std::move(*staged)); !finished) {
      return staged_copy_failure(error_debug(finished.error()));
    }
  }
  // run_vantrel_import has checked this already, but the writes above take time and a rename can
  // replace an existing file without an error.
  if (auto checked = check_no_pending_restore(data_root); !checked) {
    return std::unexpected(checked.error());
  }
  std::error_code rename_error;
  // From here on the copy is the pending restore. If the rename fails, the copy is still at
  // `staged_path`, where the caller removes it.
  fs::rename(staged_path, pending_restore_path(data_root), rename_error);
  if (rename_error) {
    return staged_copy_failure(rename_error.message());
  }
  return counts;
}

} // namespace

std::expected<VantrelUserRows, VantrelImportError>
vantrel_user_rows(const VantrelSource& source, const PreparedImport& prepared) {
  VantrelUserRows rows;
  rows.accounts.reserve(source.users.size());
  const bool two_byte = prepared.plan.settings.runtime.allow_two_byte_username;
  for (const auto& user : source.users) {
    // Not recorded in the result, since `prepared` already holds these lines.
    if (contains_line(prepared.users.reserved_name_lines, user.line)) {
      continue;
    }
    if (import_name_refusal(user.name, two_byte)) {
      rows.refused_name_lines.push_back(user.line);
      continue;
    }
    // A level that cannot be converted ends the whole import instead of skipping the user. Users
    // left out by the two name checks above never get here, so their level does not matter.
    if (!user_level_from_number(user.level)) {
      return std::unexpected(VantrelImportError{VantrelImportError::TargetDatabase{
          store_failure(AccountStoreError::Kind::InvalidAccountInput).error()}});
    }
    ImportedAccount account;
    account.point_balance = user.points;
    account.level = user.level;
    account.username = user.name;
    if (user.password) {
      account.password = std::string(user.password->view());
    } else {
      // The account is still added below; the line is kept for the summary and the outcome.
      rows.unusable_password_lines.push_back(user.line);
    }
    account.downloads = user.downloads;
    account.uploads = user.uploads;
    if (!contains_line(prepared.users.cleared_leech_lines, user.line)) {
      account.last_seen = user.last_seen;
      const auto& ip = user.last_ipv4;
      // ip[0] goes into the lowest byte: {192, 168, 1, 10} becomes 0x0A01A8C0. Casting before the
      // shift keeps the arithmetic unsigned.
      account.last_ipv4 = static_cast<std::uint32_t>(ip[0]) |
                          (static_cast<std::uint32_t>(ip[1]) << 8) |
                          (static_cast<std::uint32_t>(ip[2]) << 16) |
                          (static_cast<std::uint32_t>(ip[3]) << 24);
    }
    account.state_bits = user.state_bits;
    rows.accounts.push_back(std::move(account));
  }
  return rows;
}

JsonValue vantrel_import_summary(const VantrelSource& source, const PreparedImport& prepared,
                                 std::string_view backup_file, std::uint64_t imported_bans,
                                 std::uint64_t imported_users,
                                 const std::vector<std::uint64_t>& unusable_lines,
                                 const std::vector<std::uint64_t>& refused_lines) {
  const auto& digests = source.fingerprints;
  const auto& log = prepared.plan.config.log_output;
  // Notes about unusable passwords are left out here, because those users are not skipped for it;
  // their lines come in through `unusable_lines`.
  std::vector<std::uint64_t> skipped;
  for (const auto& note : source.notes) {
    if (note.kind != UsersFileNote::Kind::UnusablePassword) {
      skipped.push_back(note.line);
    }
  }
  JsonValue::Array tokens;
  for (const auto& token : log.discarded_tokens) {
    tokens.emplace_back(token);
  }
  JsonValue::Array bits;
  for (const auto bit : log.discarded_state_bits) {
    bits.emplace_back(bit);
  }
  JsonValue::Object summary;
  summary["backupFile"] = backup_file;
  summary["bansSha256"] = optional_text(digests.bans);
  summary["clearedLeechActivityLines"] = line_array(prepared.users.cleared_leech_lines);
  summary["configSha256"] = digests.config;
  summary["deferredConfigKeys"] = JsonValue::Array{};
  summary["discardedUserModeStateBits"] = std::move(bits);
  summary["discardedUserModeTokens"] = std::move(tokens);
  summary["duplicateBanLines"] = line_array(source.bans.duplicate_lines);
  summary["enabledTwoByteUsernames"] = prepared.plan.settings.runtime.allow_two_byte_username;
  summary["expiredBanLines"] = line_array(source.bans.expired_lines);
  summary["importedBans"] = imported_bans;
  summary["importedConfigKeys"] = prepared.plan.config.recognised_keys;
  summary["importedLinkedServers"] = prepared.plan.linked_servers.size();
  summary["importedUsers"] = imported_users;
  summary["motdSha256"] = optional_text(digests.motd);
  // Joins the names rejected in the source with those refused by vantrel_user_rows, then sorts
  // them into line order: {3, 9} and {5} give {3, 5, 9}.
  std::vector<std::uint64_t> rejected = source.rejected_name_lines;
  rejected.insert(rejected.end(), refused_lines.begin(), refused_lines.end());
  std::ranges::sort(rejected);
  summary["rejectedNameLines"] = line_array(rejected);
  summary["reservedNameLines"] = line_array(prepared.users.reserved_name_lines);
  summary["serversSha256"] = digests.servers;
  summary["skippedLines"] = line_array(skipped);
  summary["unusablePasswordLines"] = line_array(unusable_lines);
  summary["usersLayout"] =
      source.layout ? JsonValue(layout_word(*source.layout)) : JsonValue(nullptr);
  summary["usersSha256"] = digests.users;
  return summary;
}

VantrelImportError remove_staged_copy(VantrelImportError stopped, const fs::path& staged) {
  // When the removal succeeds the first error goes back unchanged, so CleanupFailed appears only
  // if files may remain.
  if (remove_database_family_with_journal(staged)) {
    return stopped;
  }
  std::vector<std::string> paths;
  if (auto present = present_database_files(staged); present) {
    for (const auto& path : *present) {
      paths.push_back(path.string());
    }
  }
  // If listing the files failed or found none, the main path is named, so that CleanupFailed has
  // at least one path.
  if (paths.empty()) {
    paths.push_back(staged.string());
  }
  // The first error is held by pointer because the error type cannot contain itself by value.
  return VantrelImportError{VantrelImportError::CleanupFailed{
      std::make_shared<const VantrelImportError>(std::move(stopped)), std::move(paths)}};
}

std::expected<VantrelApplyOutcome, VantrelImportError>
run_vantrel_import(const VantrelSource& source, const PreparedImport& prepared,
                   const Database& target, const fs::path& data_root) {
  // These three checks come before the backup, so a refused run has not yet made one.
  if (auto checked = check_no_pending_restore(data_root); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = check_no_rollback_copy(data_root); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = check_import_target_contents(target); !checked) {
    return std::unexpected(checked.error());
  }
  // The backup is also the base of the staged copy. The failure paths below do not remove it, and
  // the swap errors that follow a rollback or a failed undo name it.
  auto backup_file = create_pre_import_backup(target, data_root);
  if (!backup_file) {
    return std::unexpected(VantrelImportError{
        VantrelImportError::PreImportBackup{ImportErrorSource{error_debug(backup_file.error())}}});
  }
  const fs::path backup = data_root / "backups" / *backup_file;
  const fs::path staged = data_root / "state" / kVantrelStagedCopyName;
  auto counts = stage_import_copy(source, prepared, backup, staged, data_root, *backup_file);
  // On failure the copy has not been renamed, so the staged path is the one to clean.
  if (!counts) {
    return std::unexpected(remove_staged_copy(std::move(counts.error()), staged));
  }
  // The pending copy passed the checks of the staging; once swapped in it must still be a
  // main database of this build's schema, or the swap is undone.
  const auto replaced = replace_main_database(data_root, check_main_database_schema);
  if (std::holds_alternative<MainRestoreNothingStaged>(replaced)) {
    return std::unexpected(VantrelImportError{VantrelImportError::StagedCopyMissing{}});
  }
  // The copy was renamed before the swap, so it is removed at the pending path. Left there, it
  // would make check_no_pending_restore refuse the next run.
  if (const auto* degraded = std::get_if<MainRestoreDegraded>(&replaced)) {
    return std::unexpected(remove_staged_copy(
        VantrelImportError{VantrelImportError::ReplaceRolledBack{degraded->error, *backup_file}},
        pending_restore_path(data_root)));
  }
  // Nothing is deleted in this case: the error names the backup and the remaining files, which may
  // be needed to recover the database.
  if (const auto* failed = std::get_if<MainRestoreUnrecoverable>(&replaced)) {
    return std::unexpected(build_undo_failure(failed->error, data_root, *backup_file));
  }
  return VantrelApplyOutcome{counts->users, std::move(counts->unusable_password_lines),
                             counts->bans, *backup_file,
                             prepared.plan.settings.runtime.allow_two_byte_username};
}

} // namespace kestrum

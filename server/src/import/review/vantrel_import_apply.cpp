#include "import/review/vantrel_import_apply.hpp"

#include <fstream>
#include <iterator>
#include <utility>

#include "backup/backup_files.hpp"
#include "backup/backup_runs.hpp"
#include "backup/main_database_audit.hpp"
#include "backup/main_restore.hpp"
#include "backup/restore_staging.hpp"
#include "channels/registered_channel_store.hpp"
#include "import/writing/vantrel_import_run.hpp"
#include "import/writing/vantrel_import_target.hpp"
#include "import/writing/vantrel_import_write.hpp"
#include "import/writing/vantrel_settings_apply.hpp"
#include "persistence/data_root/data_root.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using ApiKind = VantrelImportApiError::Kind;

std::unexpected<VantrelImportApiError> apply_failure(VantrelImportError error) {
  return std::unexpected(api_error(std::move(error)));
}
std::unexpected<VantrelImportApiError> apply_failure(ApiKind kind, std::string detail = {}) {
  return std::unexpected(api_error(kind, std::move(detail)));
}

std::unexpected<VantrelImportApiError> staged_failure(std::string debug) {
  return apply_failure(
      VantrelImportError{VantrelImportError::StagedCopy{ImportErrorSource{std::move(debug)}}});
}

// None when there is no request; RequestIo for any other failure to read it.
std::expected<std::optional<std::string>, VantrelImportApiError>
read_request_file(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error == std::errc::no_such_file_or_directory || (!error && !fs::exists(status))) {
    return std::optional<std::string>{};
  }
  if (error || !fs::is_regular_file(status)) {
    return apply_failure(ApiKind::RequestIo, error ? error.message() : "not a regular file");
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    return apply_failure(ApiKind::RequestIo, "read failed");
  }
  return std::optional<std::string>(std::move(bytes));
}

// Rebuilt from the request's reviewed files against the opened main database.
std::expected<VantrelImportSelection, VantrelImportApiError>
select_reviewed_import(const RestartRequest& request, const Database& database, std::int64_t now) {
  auto selection = select_vantrel_import(request.files, request.targets, database, now, request.channels);
  if (!selection) {
    return apply_failure(std::move(selection.error()));
  }
  return std::move(*selection);
}

std::expected<void, VantrelImportApiError>
record_rejection(const Database& database, const RestartRequest& request,
                 const VantrelImportSelection& selection) {
  JsonValue::Array targets;
  for (const auto target : selection.targets) {
    targets.emplace_back(JsonCodec<ImportTarget>::word(target));
  }
  const JsonValue details = JsonValue::Object{{"reason", "changed"}, {"targets", std::move(targets)}};
  auto connection = database.open_connection();
  if (!connection) {
    return apply_failure(import_error_from_store(std::move(connection.error())));
  }
  if (auto audited = insert_vantrel_import_audit(*connection, request.actor, AuditOutcome::Rejected,
                                                 details.to_json_text());
      !audited) {
    return apply_failure(import_error_from_store(std::move(audited.error())));
  }
  return {};
}

std::unexpected<VantrelImportApiError> channels_failure(const ChannelStoreError& error) {
  return apply_failure(VantrelImportError{
      VantrelImportError::TargetChannels{ImportErrorSource{error_debug(error)}}});
}

// The imported channels written into the staged copy: merged again into what the copy
// holds, which must give the reviewed merge (else Changed); stored in two steps, first
// without the imported channels, so that a replaced channel keeps nothing of its stored
// row (a replacement by key would keep its moderation, topic rule and bans), then with
// them; then each imported channel's bans.
std::expected<void, VantrelImportApiError>
write_imported_channels(const VantrelImportSelection& selection, const Database& staged) {
  const ImportChannelPlan& channels = *selection.channels;
  const auto& current = selection.prepared.plan.current.settings;
  auto stored =
      load_registered_channels(staged, current ? current->runtime.allow_two_byte_username : false);
  if (!stored) {
    return channels_failure(stored.error());
  }
  const auto merge =
      merge_import_channels(stored->definitions, planned_definitions(channels.planned));
  if (merge != channels.merge) {
    return apply_failure(ApiKind::Changed, "registered channels");
  }
  const std::span<const ChannelDefinition> all(merge.channels);
  auto kept = replace_registered_channels(staged, stored->revision,
                                          all.first(all.size() - channels.planned.size()));
  if (!kept) {
    return channels_failure(kept.error());
  }
  auto written = replace_registered_channels(staged, kept->revision, all);
  if (!written) {
    return channels_failure(written.error());
  }
  for (const auto& channel : channels.planned) {
    if (auto bans = replace_channel_bans(staged, channel.definition.name(), channel.bans); !bans) {
      return channels_failure(bans.error());
    }
  }
  return {};
}

std::expected<void, VantrelImportApiError>
apply_import_to_staged_copy(const VantrelImportSelection& selection,
                            const PreparedPasswords& passwords, const JsonValue& report,
                            std::string_view actor, const fs::path& backup,
                            const fs::path& staged_path, const fs::path& data_root) {
  if (auto removed = remove_database_family_with_journal(staged_path); !removed) {
    return staged_failure(error_debug(removed.error()));
  }
  if (auto copied = copy_private_file(backup, staged_path); !copied) {
    return staged_failure(copied.error().message());
  }
  {
    auto staged = Database::open(staged_path);
    if (!staged) {
      return apply_failure(import_error_from_store(std::move(staged.error())));
    }
    if (selection.channels) {
      if (auto written = write_imported_channels(selection, *staged); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
    if (selection.settings) {
      const bool links_with_settings = !selection.targets.contains(ImportTarget::Links);
      if (auto applied = apply_imported_settings(selection.prepared.plan,
                                                 selection.prepared.user_id_blacklist, *staged,
                                                 links_with_settings);
          !applied) {
        return apply_failure(std::move(applied.error()));
      }
    }
    auto cipher = get_or_create_application_secret(*staged);
    if (!cipher) {
      return apply_failure(import_error_from_store(std::move(cipher.error())));
    }
    if (auto written =
            run_import_users_transaction(*staged, *cipher, selection, passwords, report, actor);
        !written) {
      return apply_failure(std::move(written.error()));
    }
    if (auto finished = finalize_staged_database(std::move(*staged)); !finished) {
      return staged_failure(error_debug(finished.error()));
    }
  }
  if (auto checked = check_no_pending_restore(data_root); !checked) {
    return apply_failure(std::move(checked.error()));
  }
  std::error_code renamed;
  fs::rename(staged_path, pending_restore_path(data_root), renamed);
  if (renamed) {
    return staged_failure(renamed.message());
  }
  return {};
}

// The staged copy (or pending file) removed after a failure; a removal that fails
// replaces the failure with the path left behind.
VantrelImportApiError after_cleanup(VantrelImportApiError failure, const fs::path& path) {
  if (remove_database_family_with_journal(path)) {
    return failure;
  }
  VantrelImportApiError left = api_error(ApiKind::StagedCopyNotRemoved);
  left.path = path.string();
  return left;
}

std::optional<std::string> existing_path(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error == std::errc::no_such_file_or_directory || (!error && !fs::exists(status))) {
    return std::nullopt;
  }
  return path.string();
}

} // namespace

fs::path vantrel_request_path(const fs::path& data_root) {
  return data_root / "state" / kVantrelRequestFileName;
}

std::expected<void, VantrelImportApiError>
write_vantrel_restart_request(const fs::path& data_root, const RestartRequest& request) {
  if (auto checked = check_no_pending_restore(data_root); !checked) {
    return apply_failure(std::move(checked.error()));
  }
  if (auto checked = check_no_rollback_copy(data_root); !checked) {
    return apply_failure(std::move(checked.error()));
  }
  if (request.version != RestartRequest::kVersion) {
    return apply_failure(ApiKind::RequestFormat, "version");
  }
  std::string text = restart_request_to_json_text(request);
  auto written = write_private_file_atomically(vantrel_request_path(data_root), text);
  wipe_secret(text);
  if (!written) {
    return apply_failure(ApiKind::RequestIo, written.error().message());
  }
  return {};
}

std::expected<VantrelImportOutcome, VantrelImportApiError>
apply_vantrel_import(const fs::path& data_root, std::int64_t now) {
  const fs::path request_path = vantrel_request_path(data_root);
  auto bytes = read_request_file(request_path);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  if (!*bytes) {
    return VantrelImportNothingPending{};
  }
  // Deleted before it is parsed: a request is attempted exactly once.
  std::error_code removed;
  fs::remove(request_path, removed);
  if (removed) {
    wipe_secret(**bytes);
    return apply_failure(ApiKind::RequestIo, removed.message());
  }
  auto parsed = restart_request_from_json_text(**bytes);
  wipe_secret(**bytes);
  if (!parsed || parsed->version != RestartRequest::kVersion) {
    return apply_failure(ApiKind::RequestFormat, parsed ? "version" : "document");
  }
  const RestartRequest& request = *parsed;
  if (auto checked = check_no_pending_restore(data_root); !checked) {
    return apply_failure(std::move(checked.error()));
  }
  if (auto checked = check_no_rollback_copy(data_root); !checked) {
    return apply_failure(std::move(checked.error()));
  }
  auto database = Database::open(data_root / kMainDatabaseFileName);
  if (!database) {
    return apply_failure(import_error_from_store(std::move(database.error())));
  }
  auto selection = select_reviewed_import(request, *database, now);
  if (!selection) {
    return std::unexpected(std::move(selection.error()));
  }
  if (build_import_fingerprint(*selection) != request.confirmed) {
    if (auto recorded = record_rejection(*database, request, *selection); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    return VantrelImportNotApplied{};
  }
  auto backup_file = create_pre_import_backup(*database, data_root);
  if (!backup_file) {
    return apply_failure(VantrelImportError{
        VantrelImportError::PreImportBackup{ImportErrorSource{error_debug(backup_file.error())}}});
  }
  JsonValue report = build_vantrel_import_report(*selection, *backup_file);
  const fs::path backup = data_root / "backups" / *backup_file;
  const fs::path staged = data_root / "state" / kVantrelStagedCopyName;
  if (auto applied = apply_import_to_staged_copy(*selection, request.passwords, report,
                                                 request.actor, backup, staged, data_root);
      !applied) {
    return std::unexpected(after_cleanup(std::move(applied.error()), staged));
  }
  // The pending copy was finished by the staging; once swapped in it must still be a
  // main database of this build's schema, or the swap is undone.
  const auto replaced = replace_main_database(data_root, check_main_database_schema);
  if (std::holds_alternative<MainRestoreNothingStaged>(replaced)) {
    return apply_failure(VantrelImportError{VantrelImportError::StagedCopyMissing{}});
  }
  if (const auto* degraded = std::get_if<MainRestoreDegraded>(&replaced)) {
    return std::unexpected(after_cleanup(
        api_error(VantrelImportError{
            VantrelImportError::ReplaceRolledBack{degraded->error, *backup_file}}),
        pending_restore_path(data_root)));
  }
  if (const auto* failed = std::get_if<MainRestoreUnrecoverable>(&replaced)) {
    return apply_failure(VantrelImportError{VantrelImportError::ReplaceNotUndone{
        failed->error, *backup_file, existing_path(restore_rollback_path(data_root)),
        existing_path(pending_restore_path(data_root))}});
  }
  return VantrelImportApplied{std::move(report), std::move(*backup_file)};
}

} // namespace kestrum

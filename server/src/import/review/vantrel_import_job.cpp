#include "import/review/vantrel_import_job.hpp"

#include <exception>
#include <utility>

#include "backup/backup_runs.hpp"
#include "core/diagnostic_line.hpp"
#include "import/review/vantrel_import_apply.hpp"
#include "import/writing/vantrel_import_write.hpp"
#include "persistence/sealing/app_secret.hpp"

namespace kestrum {
namespace {

using ApiKind = VantrelImportApiError::Kind;
using admin_api::ImportJobPhase;
using admin_api::ImportJobState;

std::unexpected<VantrelImportApiError> job_failure(VantrelImportError error) {
  return std::unexpected(api_error(std::move(error)));
}

std::expected<VantrelImportSelection, VantrelImportApiError>
select_unchanged(const ReviewedFiles& files, const PreparedPreview& preview,
                 const Database& database, std::int64_t now) {
  auto selection = select_vantrel_import(files, preview.targets, database, now, preview.channels);
  if (!selection) {
    return job_failure(std::move(selection.error()));
  }
  if (build_import_fingerprint(*selection) != preview.confirmed ||
      import_replacements(*selection) != preview.replacements) {
    return std::unexpected(api_error(ApiKind::Changed));
  }
  return std::move(*selection);
}

// Every way the job ends, as the state the page sees.
ImportJobState final_state(const VantrelImportApiError& error) {
  if (error.kind == ApiKind::Changed) {
    return plain_job_state(ImportJobPhase::Changed);
  }
  return failed_job_state(import_api_error_document(error));
}

} // namespace

std::expected<VantrelImportAppliedLive, VantrelImportApiError>
apply_vantrel_import_live(const Database& database, const std::filesystem::path& data_root,
                          const ReviewedFiles& files, const PreparedPreview& preview,
                          const PreparedPasswords& passwords, std::string_view actor,
                          std::int64_t now) {
  if (import_needs_restart(preview.targets)) {
    return std::unexpected(api_error(ApiKind::RestartRequired));
  }
  auto selection = select_unchanged(files, preview, database, now);
  if (!selection) {
    return std::unexpected(std::move(selection.error()));
  }
  auto backup_file = create_pre_import_backup(database, data_root);
  if (!backup_file) {
    return job_failure(VantrelImportError{
        VantrelImportError::PreImportBackup{ImportErrorSource{error_debug(backup_file.error())}}});
  }
  JsonValue report = build_vantrel_import_report(*selection, *backup_file);
  auto cipher = get_or_create_application_secret(database);
  if (!cipher) {
    return job_failure(import_error_from_store(std::move(cipher.error())));
  }
  if (auto written =
          run_import_users_transaction(database, *cipher, *selection, passwords, report, actor);
      !written) {
    return job_failure(std::move(written.error()));
  }
  std::vector<std::string> accounts;
  if (selection->users) {
    for (const std::size_t index : selection->users->selected) {
      accounts.push_back(selection->source.users[index].name);
    }
  }
  return VantrelImportAppliedLive{std::move(*backup_file), std::move(report), std::move(accounts)};
}

std::expected<VantrelImportJobResult, VantrelImportApiError>
execute_vantrel_import_job(const VantrelImportJobInputs& inputs, const PreparedPreview& preview,
                           const std::string& actor) {
  VantrelImportStatus& status = *inputs.status;
  ReviewedFiles files;
  {
    const std::lock_guard lock(status.mutex);
    files = status.files;
  }
  struct WipeOnExit {
    ReviewedFiles& files;
    ~WipeOnExit() { wipe_reviewed_files(files); }
  } wipe_files{files};
  const std::int64_t now = inputs.now ? inputs.now() : 0;
  auto selection = select_unchanged(files, preview, inputs.database, now);
  if (!selection) {
    return std::unexpected(std::move(selection.error()));
  }
  auto cipher = get_or_create_application_secret(inputs.database);
  if (!cipher) {
    return job_failure(import_error_from_store(std::move(cipher.error())));
  }
  auto passwords = prepare_import_passwords(
      *selection, *cipher, [&status](std::size_t done, std::size_t total) {
        set_import_job_state(status, hashing_state(done, total));
      });
  wipe_reviewed_files(selection->files);
  if (!passwords) {
    return job_failure(std::move(passwords.error()));
  }
  if (!import_needs_restart(preview.targets)) {
    set_import_job_state(status, plain_job_state(ImportJobPhase::Writing));
    auto applied = apply_vantrel_import_live(inputs.database, inputs.data_root, files, preview,
                                             *passwords, actor, now);
    if (!applied) {
      return std::unexpected(std::move(applied.error()));
    }
    return VantrelImportJobResult(std::move(*applied));
  }
  RestartRequest request;
  request.targets = preview.targets;
  request.channels = preview.channels;
  request.files = files;
  request.passwords = std::move(*passwords);
  request.confirmed = preview.confirmed;
  request.actor = actor;
  auto written = write_vantrel_restart_request(inputs.data_root, request);
  wipe_reviewed_files(request.files);
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  return VantrelImportJobResult(VantrelImportHandedToRestart{});
}

boost::asio::awaitable<void> run_vantrel_import_job(VantrelImportJobInputs inputs,
                                                    PreparedPreview preview, std::string actor) {
  std::optional<std::expected<VantrelImportJobResult, VantrelImportApiError>> result;
  try {
    auto work = [&inputs, &preview, &actor] {
      return execute_vantrel_import_job(inputs, preview, actor);
    };
    result.emplace(co_await inputs.pool->run(std::move(work)));
  } catch (const std::exception&) {
    result.reset();
  }
  ImportJobState state = failed_job_state(JsonValue::Object{{"error", JsonValue("job")}});
  if (result && !*result) {
    state = final_state(result->error());
  } else if (result) {
    if (auto* applied = std::get_if<VantrelImportAppliedLive>(&**result)) {
      state = plain_job_state(ImportJobPhase::Done);
      state.backup_file = std::move(applied->backup_file);
      state.details = std::move(applied->report);
      if (inputs.publish_accounts && !applied->accounts.empty()) {
        inputs.publish_accounts(std::move(applied->accounts));
      }
      if (preview.targets.contains(ImportTarget::Links)) {
        state.links_applied = false;
        if (inputs.reload_linked_servers) {
          state.links_applied = co_await inputs.reload_linked_servers();
        }
      }
    } else {
      state = plain_job_state(ImportJobPhase::Restarting);
      set_import_job_state(*inputs.status, state);
      bool expected = false;
      if (inputs.restart_requested->compare_exchange_strong(expected, true)) {
        auto restarted = inputs.restart ? inputs.restart()
                                        : std::expected<void, std::string>(
                                              std::unexpected(std::string("restart unavailable")));
        if (!restarted) {
          DiagnosticLine("KESTRUM_VANTREL_IMPORT_RESTART_DEGRADED")
              .field("error", restarted.error())
              .emit();
          inputs.restart_requested->store(false);
          state = failed_job_state(JsonValue::Object{{"error", JsonValue("restart")}});
        }
      }
    }
  }
  const std::lock_guard lock(inputs.status->mutex);
  inputs.status->job = std::move(state);
  wipe_reviewed_files(inputs.status->files);
  inputs.status->prepared.reset();
}

} // namespace kestrum

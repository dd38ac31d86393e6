/*
 * Serves the backup settings, manual backup and restore requests by handing the blocking work to
 * the pool and turning its result into an HTTP answer. Each handler awaits its job through
 * run_blocking_step, whose result has two layers: an empty optional when the job gave no result,
 * and inside it the job's own value or error. The two restore handlers take the backup work lock
 * once the request has passed its checks and keep it in the coroutine frame until they answer.
 * Both end in staged_answer, which chooses between 400 and 503 for a staging error.
 */
#include "backup/backup_routes.hpp"

#include <memory>
#include <utility>

#include "async/blocking_step.hpp"
#include "backup/backup_files.hpp"
#include "backup/backup_listing.hpp"
#include "backup/backup_runs.hpp"
#include "backup/backup_work_lock.hpp"
#include "backup/restore_staging.hpp"
#include "backup/restore_upload.hpp"
#include "documents/admin_api/backup_documents.hpp"
#include "documents/admin_api/import_documents.hpp"
#include "json/json_codec.hpp"
#include "platform/disk_space.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kUnavailable = "backup_restore_unavailable";

using SharedState = std::shared_ptr<const BackupRouteState>;

// The empty optional must be ruled out before the inner result is read. Only the Invalid kind puts
// the blame on the database that was offered; a job without a result and every other error kind
// answer 503.
AdminResponse staged_answer(const std::optional<std::expected<bool, MainBackupError>>& staged) {
  if (!staged) {
    return AdminResponse::error(503, kUnavailable);
  }
  if (!*staged) {
    return staged->error().kind == MainBackupError::Kind::Invalid
               ? AdminResponse::error(400, "invalid_restore_database")
               : AdminResponse::error(503, kUnavailable);
  }
  // The flag from staging is passed on as it is, so false is still a 200 answer and not a failure.
  return AdminResponse::json(200, json_to_text(admin_api::RestoreStagedDocument{true, **staged}));
}

asio::awaitable<AdminResponse> get_backup_settings(SharedState state, AdminRequest /*request*/) {
  auto job = [backup = state->backup] { return build_backup_settings_view(backup); };
  auto view = co_await run_blocking_step(*state->pool, std::move(job));
  if (!view || !*view) {
    co_return AdminResponse::error(503, kUnavailable);
  }
  co_return AdminResponse::json(200, json_to_text(**view));
}

asio::awaitable<AdminResponse> run_backup(SharedState state, AdminRequest request) {
  const std::optional<AuthenticatedAdmin> admin = authenticated_admin_from_request(request);
  if (!admin) {
    co_return admin_missing_administrator();
  }
  // The job owns its copy of the actor's name, so it borrows nothing from the request while it
  // runs on the pool.
  auto job = [backup = state->backup, actor = std::string(admin->actor())] {
    return run_manual_backup(backup, actor);
  };
  auto view = co_await run_blocking_step(*state->pool, std::move(job));
  if (!view || !*view) {
    co_return AdminResponse::error(503, kUnavailable);
  }
  co_return AdminResponse::json(200, json_to_text(**view));
}

asio::awaitable<AdminResponse> restore_generation(SharedState state, AdminRequest request) {
  auto front = admin_document<admin_api::RestoreGenerationRequest>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  const AuthenticatedAdmin& admin = front->admin;
  admin_api::RestoreGenerationRequest& body = front->document;
  // Checked before the lock is tried, so a malformed name answers 400 even while another restore
  // is running.
  if (!is_bare_sqlite_file_name(body.file_name)) {
    co_return AdminResponse::error(400, "invalid_restore_generation");
  }
  std::optional<BackupWorkLock> lock = BackupWorkLock::try_acquire();
  if (!lock) {
    co_return AdminResponse::error(503, kUnavailable);
  }
  auto job = [backup = state->backup, name = std::move(body.file_name),
              actor = std::string(admin.actor())]() -> std::expected<bool, MainBackupError> {
    // The name is looked up among the listed generations rather than joined to the folder, so a
    // file that the listing passes over cannot be staged by its name. An unlisted name comes back
    // as Invalid and becomes a 400.
    auto found = find_backup_generation(backup.backups_directory, name);
    if (!found) {
      return std::unexpected(std::move(found.error()));
    }
    return stage_restore(backup, *found, actor);
  };
  auto staged = co_await run_blocking_step(*state->pool, std::move(job));
  co_return staged_answer(staged);
}

// Makes the state folder, refuses a length the volume cannot hold, and creates the file.
std::expected<UploadFile, std::error_code> prepare_upload(const fs::path& folder, const fs::path& file,
                                                          std::uint64_t declared) {
  // The folder comes first because the free space is asked of the folder itself.
  if (auto created = create_private_directory(folder); !created) {
    return std::unexpected(created.error());
  }
  auto space = query_disk_space(folder);
  if (!space) {
    return std::unexpected(space.error());
  }
  // A length equal to the free space still passes: with 1000 bytes available, 1000 goes on and
  // 1001 is refused.
  if (declared > space->available_bytes) {
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  }
  return UploadFile::create(file);
}

asio::awaitable<AdminResponse> restore_upload(SharedState state, AdminRequest request) {
  const std::optional<AuthenticatedAdmin> admin = authenticated_admin_from_request(request);
  if (!admin) {
    co_return admin_missing_administrator();
  }
  const std::optional<std::uint64_t> declared =
      parse_upload_length(request.header("Content-Length"));
  if (!declared || request.body_stream == nullptr) {
    co_return AdminResponse::error(400, "invalid_restore_upload");
  }
  // Uploads share one fixed file name, so the lock must be held before the file is created;
  // otherwise a second upload could write into the file of the first.
  std::optional<BackupWorkLock> lock = BackupWorkLock::try_acquire();
  if (!lock) {
    co_return AdminResponse::error(503, kUnavailable);
  }
  const fs::path folder = state->backup.state_directory;
  const fs::path path = folder / "restore-upload.sqlite";
  auto prepare = [folder, path, length = *declared] { return prepare_upload(folder, path, length); };
  auto file = co_await run_blocking_step(*state->pool, std::move(prepare));
  if (!file || !*file) {
    co_return AdminResponse::error(503, kUnavailable);
  }
  // Locals are destroyed in reverse order, which the cleanup relies on: `upload` goes first, then
  // this guard removes the file, then the lock is released. With the guard declared above the
  // lock, the removal could hit the file of the next upload.
  const FamilyRemovalGuard remove_upload(path);
  std::optional<UploadFile> upload(std::move(**file));
  const UploadResult received =
      co_await receive_restore_upload(*request.body_stream, *declared, *upload);
  switch (received) {
  case UploadResult::Complete:
    break;
  case UploadResult::Invalid:
    co_return AdminResponse::error(400, "invalid_restore_upload");
  case UploadResult::WriteFailed:
    co_return AdminResponse::error(503, kUnavailable);
  }
  // The job refers to `upload` in the coroutine frame, so nothing may move or reset it until the
  // sync has been awaited.
  auto sync = [&upload] { return upload->sync(); };
  auto synced = co_await run_blocking_step(*state->pool, std::move(sync));
  if (!synced || !*synced) {
    co_return AdminResponse::error(503, kUnavailable);
  }
  upload.reset(); // closed before staging reads it
  auto stage = [backup = state->backup, path, actor = std::string(admin->actor())] {
    return stage_restore(backup, path, actor);
  };
  auto staged = co_await run_blocking_step(*state->pool, std::move(stage));
  co_return staged_answer(staged);
}

} // namespace

AdminRouter backup_restore_routes(BackupRouteState state) {
  constexpr AdminRouteOptions kStreamed{std::nullopt, true};
  return admin_routes_over(std::move(state),
                           {
                               {"GET", "/api/v1/admin/settings/backup", get_backup_settings},
                               {"POST", "/api/v1/admin/backup/run", run_backup},
                               {"POST", "/api/v1/admin/restore/generation", restore_generation},
                               {"PUT", "/api/v1/admin/restore/file", restore_upload, kStreamed},
                           });
}

} // namespace kestrum

#include "import/review/vantrel_import_routes.hpp"

#include <optional>
#include <utility>

#include "async/blocking_step.hpp"
#include "async/task_handle.hpp"
#include "core/diagnostic_line.hpp"
#include "documents/admin_api/request_body.hpp"
#include "import/review/import_folder_picker.hpp"
#include "import/review/vantrel_import_review.hpp"
#include "json/json_codec.hpp"
#include "persistence/import/vantrel_selection_apply.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using admin_api::ImportJobPhase;
using SharedRouteState = std::shared_ptr<const VantrelImportRouteState>;

constexpr std::string_view kImportUnavailable = "import-unavailable";
constexpr std::string_view kImportRunning = "import-running";

AdminResponse import_document_answer(unsigned status, const JsonValue& document) {
  return AdminResponse::json(status, document.to_json_text());
}

void forget_review(VantrelImportStatus& status) {
  status.prepared.reset();
  wipe_reviewed_files(status.files);
}

std::string last_result_text(const std::optional<VantrelImportAuditRow>& row) {
  if (!row) {
    return "null";
  }
  std::string out = "{\"occurredAt\":";
  JsonValue(row->occurred_at).append_json_text(out);
  out += ",\"outcome\":";
  JsonValue(row->outcome).append_json_text(out);
  out += ",\"details\":";
  auto details = JsonValue::from_json_text(row->details_json);
  (details ? *details : JsonValue()).append_json_text(out);
  out += "}";
  return out;
}

asio::awaitable<AdminResponse> get_vantrel_import_status(SharedRouteState state,
                                                         AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  VantrelImportStatus& status = *state->job.status;
  admin_api::ImportJobState job;
  std::vector<admin_api::ImportFileEntry> files;
  {
    const std::lock_guard lock(status.mutex);
    job = status.job;
    files = status.file_entries();
  }
  auto read = [database = state->job.database]()
      -> std::expected<std::optional<VantrelImportAuditRow>, AccountStoreError> {
    auto connection = database.open_connection();
    if (!connection) {
      return std::unexpected(std::move(connection.error()));
    }
    return read_last_vantrel_import_audit(*connection);
  };
  auto last = co_await run_blocking_step(*state->job.pool, std::move(read));
  if (!last) {
    co_return AdminResponse::error(503, kImportUnavailable);
  }
  if (!*last) {
    DiagnosticLine("KESTRUM_VANTREL_IMPORT_STATUS_DEGRADED")
        .field("error", error_text(last->error()))
        .emit();
    co_return AdminResponse::error(503, kImportUnavailable);
  }
  std::string out = "{\"files\":" + json_to_text(files) + ",\"job\":";
  JsonCodec<admin_api::ImportJobState>::write(out, job);
  out += ",\"lastResult\":" + last_result_text(**last) + "}";
  co_return AdminResponse::json(200, std::move(out));
}

asio::awaitable<AdminResponse> scan_vantrel_folder(SharedRouteState state, AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  auto body = admin_api::read_request_body<admin_api::ScanRequest>(request.request_body());
  if (!body) {
    co_return AdminResponse::error(400, "invalid-request");
  }
  VantrelImportStatus& status = *state->job.status;
  {
    const std::lock_guard lock(status.mutex);
    if (status.busy()) {
      co_return AdminResponse::error(409, kImportRunning);
    }
    status.scanned.reset();
    forget_review(status);
  }
  // Named, not a temporary inside the co_await: the compiler would destroy it twice.
  auto work = [folder = body->folder] { return scan_vantrel_folder_files(folder); };
  auto scan = co_await run_blocking_step(*state->job.pool, std::move(work));
  if (!scan) {
    co_return AdminResponse::error(503, kImportUnavailable);
  }
  if (!*scan) {
    co_return import_document_answer(422, scan->error());
  }
  std::string document = vantrel_scan_document_text(body->folder, **scan);
  {
    const std::lock_guard lock(status.mutex);
    if (status.busy()) {
      co_return AdminResponse::error(409, kImportRunning);
    }
    status.scanned = ScannedFolder{body->folder, std::move((*scan)->inventory)};
  }
  co_return AdminResponse::json(200, std::move(document));
}

asio::awaitable<AdminResponse> preview_vantrel_import(SharedRouteState state,
                                                      AdminRequest request) {
  auto front = admin_document<admin_api::PreviewRequest>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  admin_api::PreviewRequest& body = front->document;
  VantrelImportStatus& status = *state->job.status;
  VantrelPreviewInput input;
  {
    const std::lock_guard lock(status.mutex);
    if (status.busy()) {
      co_return AdminResponse::error(409, kImportRunning);
    }
    forget_review(status);
    if (!status.scanned) {
      co_return import_document_answer(422, import_route_error("no-folder"));
    }
    if (!same_import_folder(body.folder, status.scanned->folder)) {
      co_return AdminResponse::error(409, "folder-changed");
    }
    input = VantrelPreviewInput{body.folder, status.scanned->inventory, body.targets,
                                body.channels};
  }
  auto work = [input = std::move(input), database = state->job.database, now = state->job.now] {
    return build_vantrel_preview(input, database, now ? now() : 0);
  };
  auto built = co_await run_blocking_step(*state->job.pool, std::move(work));
  if (!built) {
    co_return AdminResponse::error(503, kImportUnavailable);
  }
  if (!*built) {
    co_return import_document_answer(422, built->error());
  }
  VantrelBuiltPreview& preview = **built;
  std::uint64_t preview_id = 0;
  {
    const std::lock_guard lock(status.mutex);
    if (status.busy()) {
      wipe_reviewed_files(preview.files);
      co_return AdminResponse::error(409, kImportRunning);
    }
    wipe_reviewed_files(status.files);
    status.files = std::move(preview.files);
    preview_id = ++status.counter;
    status.prepared = PreparedPreview{body.folder, preview_id, body.targets, body.channels,
                                      std::move(preview.fingerprint),
                                      std::move(preview.replacements)};
  }
  std::string out = "{\"previewId\":" + std::to_string(preview_id) + ",\"preview\":";
  preview.preview.append_json_text(out);
  out += "}";
  co_return AdminResponse::json(200, std::move(out));
}

asio::awaitable<AdminResponse> start_vantrel_import(SharedRouteState state, AdminRequest request) {
  auto front = admin_document<admin_api::ApplyRequest>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  const AuthenticatedAdmin& admin = front->admin;
  admin_api::ApplyRequest& body = front->document;
  VantrelImportStatus& status = *state->job.status;
  PreparedPreview preview;
  {
    const std::lock_guard lock(status.mutex);
    if (status.busy()) {
      co_return AdminResponse::error(409, kImportRunning);
    }
    if (!status.prepared) {
      co_return AdminResponse::error(409, "preview-stale");
    }
    if (!same_apply_folder(body.folder, status.prepared->folder)) {
      co_return AdminResponse::error(409, "folder-changed");
    }
    preview = std::move(*status.prepared);
    status.prepared.reset();
    if (preview.preview_id != body.preview_id) {
      co_return AdminResponse::error(409, "preview-stale");
    }
    status.job = hashing_state(0, 0);
  }
  (void)spawn_task(state->executor, "vantrel-import-job",
                   run_vantrel_import_job(state->job, std::move(preview),
                                          std::string(admin.actor())));
  co_return AdminResponse::json(202, "{\"started\":true}");
}

asio::awaitable<AdminResponse> get_folder_picker_status(SharedRouteState /*state*/,
                                                        AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  const bool available = folder_picker_peer_is_loopback(request.peer.remote.address());
  co_return AdminResponse::json(200, available ? "{\"available\":true}" : "{\"available\":false}");
}

asio::awaitable<AdminResponse> open_folder_picker(SharedRouteState state, AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  if (!folder_picker_peer_is_loopback(request.peer.remote.address())) {
    co_return AdminResponse::error(403, "folder-picker-local-only");
  }
  auto body = admin_api::read_request_body<admin_api::FolderPickerRequest>(request.request_body());
  if (!body) {
    co_return AdminResponse::error(400, "invalid-request");
  }
  auto work = [folder = body->folder.value_or(std::string(kFolderPickerStart))] {
    return folder_picker_listing(folder);
  };
  auto listed = co_await run_blocking_step(*state->job.pool, std::move(work));
  if (!listed) {
    co_return AdminResponse::error(503, kImportUnavailable);
  }
  if (!*listed) {
    co_return import_document_answer(422, listed->error());
  }
  co_return AdminResponse::json(200, std::move(**listed));
}

} // namespace

bool folder_picker_peer_is_loopback(const asio::ip::address& address) noexcept {
  if (address.is_v4()) {
    return address.to_v4().to_bytes()[0] == 127;
  }
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) {
    return true;
  }
  return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
}

AdminRouter vantrel_import_routes(VantrelImportRouteState state) {
  return admin_routes_over(
      std::move(state),
      {
          {"GET", "/api/v1/admin/import/vantrel", get_vantrel_import_status},
          {"POST", "/api/v1/admin/import/vantrel/scan", scan_vantrel_folder},
          {"POST", "/api/v1/admin/import/vantrel/preview", preview_vantrel_import},
          {"POST", "/api/v1/admin/import/vantrel/apply", start_vantrel_import},
          {"POST", "/api/v1/admin/import/vantrel/folder-picker", open_folder_picker},
          {"GET", "/api/v1/admin/import/vantrel/folder-picker", get_folder_picker_status},
      });
}

} // namespace kestrum

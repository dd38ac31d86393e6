#include "admin/settings/vwb_backup_settings_write_route.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "admin/settings/settings_write_pipeline.hpp"
#include "async/blocking_step.hpp"
#include "documents/admin_api/family_documents.hpp"
#include "service/shared/settings_load_step.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/runtime_settings_setters.hpp"
#include "settings/vwb_backup.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kBackupUnavailable = "vwb_backup_settings_unavailable";
constexpr std::string_view kBackupInvalid = "invalid_vwb_backup_settings";

AdminResponse unreserved_response(const VwbStorageRefusal& refusal) {
  // The word is one of the storage error words: lower-case letters and hyphens only.
  std::string body = R"({"error":"vwb_backup_server_storage_unreserved","errorId":")";
  body += refusal.error_id;
  body += R"(","maxBytes":)";
  body += refusal.max_bytes ? std::to_string(*refusal.max_bytes) : std::string("null");
  body += '}';
  return AdminResponse::json(422, std::move(body));
}

asio::awaitable<AdminResponse> put_vwb_backup_settings(BlockingPool& pool, AdminRequest request) {
  auto front = settings_write_front<VwbBackupSettings>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  const std::shared_ptr<OpenNapSettingsControl> control = front->control;
  std::optional<OpenNapSettings> settings = co_await load_settings_step(pool, control->database());
  if (!settings) {
    co_return AdminResponse::error(503, kBackupUnavailable);
  }
  if (settings->revision != front->expected) {
    co_return revision_conflict_response();
  }
  // The area is reserved only for a write that can be stored: after the revision check
  // and the rules, so that a stale or refused request takes no disk space, which a later
  // refusal would not give back.
  const VwbBackupSettings& requested = front->document;
  if (validate_vwb_backup_settings(requested)) {
    co_return AdminResponse::error(422, kBackupInvalid);
  }
  if (const std::shared_ptr<BackupStorageService> backup = control->backup_storage()) {
    auto reserve = [backup, requested] { return backup->reserve_server_storage(requested); };
    auto reserved = co_await run_blocking_step(pool, std::move(reserve));
    if (!reserved) {
      co_return AdminResponse::error(503, kBackupUnavailable);
    }
    if (!*reserved) {
      co_return unreserved_response(reserved->error());
    }
  }
  auto changed = apply_vwb_backup_settings(std::move(settings->runtime), requested);
  if (!changed) {
    co_return AdminResponse::error(422, kBackupInvalid);
  }
  settings->runtime = std::move(*changed);
  auto stored = co_await apply_settings_step(pool, control, front->expected, std::move(*settings),
                                             std::string(front->admin.actor()));
  if (!stored) {
    co_return AdminResponse::error(503, kBackupUnavailable);
  }
  if (!*stored) {
    co_return settings_apply_refusal(stored->error(), 422, kBackupInvalid, kBackupUnavailable);
  }
  const OpenNapSettings& saved = **stored;
  co_return AdminResponse::json(
      200, admin_api::family_document_text(saved.revision, saved.runtime.side.vwb_backup, std::nullopt));
}

} // namespace

AdminRouter vwb_backup_settings_write_route(SettingsRouteState state) {
  return settings_route_router("PUT", "/api/v1/admin/settings/vwb-backup", state, put_vwb_backup_settings);
}

} // namespace kestrum

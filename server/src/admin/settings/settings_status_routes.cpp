/*
 * Answers small status reads straight from live services, without the blocking pool. Each handler
 * is a coroutine that takes its request by value, so the request stays alive in the frame, and
 * checks the administrator before it touches a service. What follows differs: some absences become
 * part of a 200 document, others a 500.
 */
#include "admin/settings/settings_status_routes.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "admin/admin_services.hpp"
#include "admin/admin_state.hpp"
#include "core/unix_time.hpp"
#include "documents/admin_api/status_documents.hpp"
#include "json/json_codec.hpp"
#include "service/shared/available_update.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "texts/protocol_language_files.hpp"
#include "texts/ui_texts.hpp"
#include "tls/open_nap_tls_certificate_view.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

asio::awaitable<AdminResponse> get_vwb_backup_status(AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  // A missing control is a 500, while a control whose backup slot is empty still answers 200
  // below.
  const auto control = request.services ? request.services->settings_control : nullptr;
  if (!control) {
    co_return AdminResponse::missing_service("OpenNapSettingsControl");
  }
  // The default-constructed value is the answer for an empty slot, so changing the defaults of
  // VwbBackupStatus changes what clients see.
  VwbBackupStatus status;
  if (const std::shared_ptr<BackupStorageService> service = control->backup_storage()) {
    status = service->status();
  }
  co_return AdminResponse::json(200, json_to_text(status));
}

asio::awaitable<AdminResponse> get_open_nap_tls_certificate(AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  // Stays null when the services or their TLS runtime are absent. The view builder takes that null
  // and the answer is still 200, so no missing-service check belongs here.
  std::shared_ptr<const OpenNapTlsRuntime> runtime;
  if (request.services && request.services->open_nap_tls) {
    runtime = request.services->open_nap_tls;
  }
  // A clock set before 1970 counts as 0: a reading of -5 becomes 0, and the view never gets a
  // negative time.
  const std::int64_t now = std::max<std::int64_t>(unix_time_now_secs(), 0);
  co_return AdminResponse::json(200, write_tls_certificate_view(build_tls_certificate_view(runtime, now)));
}

asio::awaitable<AdminResponse> get_protocol_language_template(AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  // One key set feeds both the count in the header and the template body, so the number stated
  // matches the entries handed to the renderer.
  const ProtocolTextEntries keys = protocol_text_key_set();
  const std::string count = std::to_string(keys.size());
  // The extension and directory are spelled out here for the header text. They must agree with the
  // file name and directory in the JSON answer, which this handler does not set and which
  // therefore come from the document type.
  const std::array<TextArg, 4> args{TextArg{"count", count}, TextArg{"extension", "lng"},
                                    TextArg{"directory", "languages"}, TextArg{"slot", "{name}"}};
  const std::string header =
      render_ui_text(current_ui_language(), UiTextKey::ProtocolLanguageTemplateHeader, args);
  admin_api::ProtocolLanguageTemplateDocument document;
  document.template_text = render_protocol_language_template(keys, header);
  co_return AdminResponse::json(200, json_to_text(document));
}

asio::awaitable<AdminResponse> get_update_notice(AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  const auto update = request.services ? request.services->available_update : nullptr;
  if (!update) {
    co_return AdminResponse::missing_service("AvailableUpdate");
  }
  admin_api::UpdateNoticeDocument document;
  document.current_version = std::string(kAdminServerVersion);
  // Read once per request from the shared update record; while no release has been found the
  // member is written as null.
  document.available = update->snapshot();
  co_return AdminResponse::json(200, json_to_text(document));
}

} // namespace

// Takes no route state, since none of these handlers runs a step on the pool.
AdminRouter settings_status_router() {
  AdminRouter router;
  router.route("GET", "/api/v1/admin/settings/vwb-backup/status",
               [](AdminRequest request) { return get_vwb_backup_status(std::move(request)); });
  router.route("GET", "/api/v1/admin/settings/open-nap-tls/certificate", [](AdminRequest request) {
    return get_open_nap_tls_certificate(std::move(request));
  });
  router.route("GET", "/api/v1/admin/settings/protocol-language/template",
               [](AdminRequest request) {
                 return get_protocol_language_template(std::move(request));
               });
  router.route("GET", "/api/v1/admin/update-notice",
               [](AdminRequest request) { return get_update_notice(std::move(request)); });
  return router;
}

} // namespace kestrum

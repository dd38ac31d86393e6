#include "admin/settings/settings_read_routes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/deny_list.hpp"
#include "accounts/user_id_blacklist.hpp"
#include "admin/settings/external_address_route.hpp"
#include "admin/settings/settings_key_routes.hpp"
#include "admin/admin_services.hpp"
#include "admin/settings/settings_read_documents.hpp"
#include "async/blocking_step.hpp"
#include "channels/channel_runtime_policy_store.hpp"
#include "documents/admin_api/settings_documents.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "settings/operator_notice.hpp"
#include "shares/blocklist/filename_block_list.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using admin_api::settings_document_text;

template <auto Build>
std::optional<std::string> plain(const OpenNapSettings& s, const AdminServices&, const Database&) {
  return page_document_text<Build>(s);
}

std::optional<std::string> channel_page(const OpenNapSettings& s, const AdminServices&,
                                        const Database& db) {
  const auto policy = load_channel_runtime_policy(db);
  if (!policy) {
    return std::nullopt;
  }
  return settings_document_text(s.revision, channel_settings_document(s.runtime, *policy));
}

std::optional<std::string> logging_page(const OpenNapSettings& s, const AdminServices& services,
                                        const Database&) {
  return settings_document_text(
      s.revision,
      logging_settings_document(s.runtime, services.operator_notices->wallop_server_bans()));
}

std::optional<std::string> user_id_blacklist_page(const OpenNapSettings& s,
                                                  const AdminServices& services, const Database&) {
  return settings_document_text(
      s.revision,
      user_id_blacklist_document(s.runtime, services.user_id_blacklist->entries_snapshot()));
}

std::optional<std::string> password_rules_page(const OpenNapSettings& s,
                                               const AdminServices& services, const Database&) {
  return settings_document_text(
      s.revision,
      password_rules_settings_document(s.runtime, services.password_deny_list->entries_snapshot()));
}

std::string_view needs_operator_notices(const AdminServices& services) {
  return services.operator_notices ? "" : "OperatorNoticeSettings";
}
std::string_view needs_user_id_blacklist(const AdminServices& services) {
  return services.user_id_blacklist ? "" : "UserIdBlacklist";
}
std::string_view needs_password_deny_list(const AdminServices& services) {
  return services.password_deny_list ? "" : "PasswordDenyList";
}

constexpr std::string_view kSettings = "/api/v1/admin/settings/";

const std::vector<SettingsReadRoute>& settings_reads() {
  // The paths are below kSettings.
  static const std::vector<SettingsReadRoute> reads = [] {
    std::vector<SettingsReadRoute> rows{
    {"login", "login_settings_unavailable", false, nullptr, plain<login_settings_document>},
    {"search", "search_settings_unavailable", false, nullptr, plain<search_settings_document>},
    {"console", "console_settings_unavailable", false, nullptr, plain<console_settings_document>},
    {"listener", "listener_settings_unavailable", false, nullptr,
     plain<listener_settings_document>},
    {"client-blocklist", "client_blocklist_settings_unavailable", false, nullptr,
     plain<client_blocklist_settings_document>},
    {"channel", "channel_settings_unavailable", false, nullptr, channel_page},
    {"logging", "logging_settings_unavailable", false, needs_operator_notices, logging_page},
    {"protocol-language", "protocol_language_unavailable", true, nullptr,
     plain<protocol_language_document>},
    {"update-check", "update_check_settings_unavailable", true, nullptr,
     plain<update_check_settings_document>},
    {"user-id-blacklist", "user_id_blacklist_unavailable", true, needs_user_id_blacklist,
     user_id_blacklist_page},
    {"password-rules", "password_rules_settings_unavailable", true, needs_password_deny_list,
     password_rules_page},
    };
    for (SettingsReadRoute& row : rows) {
      row.path = std::string(kSettings) + row.path;
    }
    // The pages of the settings keys, whose paths are whole already.
    const std::span<const SettingsReadRoute> keys = settings_key_reads();
    rows.insert(rows.end(), keys.begin(), keys.end());
    return rows;
  }();
  return reads;
}

// The filename block list reports the live list, not the stored settings.
asio::awaitable<AdminResponse> read_filename_blocklist(AdminRequest request) {
  const std::shared_ptr<const FilenameBlockList> list =
      request.services ? request.services->filename_blocklist : nullptr;
  if (!list) {
    co_return AdminResponse::missing_service("FilenameBlockList");
  }
  auto snapshot = list->snapshot();
  if (!snapshot) {
    co_return AdminResponse::error(503, "filename_blocklist_settings_unavailable");
  }
  co_return AdminResponse::json(
      200, settings_document_text(snapshot->revision,
                                  admin_api::FilenameBlocklistSettingsDocument{
                                      std::move(snapshot->rules), list->enabled()}));
}

} // namespace

AdminRouter settings_read_router(SettingsRouteState state) {
  AdminRouter router = settings_page_read_router(settings_reads(), state);
  router.route("GET", std::string(kSettings) + "filename-blocklist",
               [](AdminRequest request) { return read_filename_blocklist(std::move(request)); });
  router.merge(external_address_router(state));
  return router;
}

} // namespace kestrum

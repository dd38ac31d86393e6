#include "admin/settings/console_settings_write_route.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/admin_services.hpp"
#include "admin/settings/settings_read_documents.hpp"
#include "admin/settings/settings_write_pipeline.hpp"
#include "core/diagnostic_line.hpp"
#include "documents/admin_api/channel_documents.hpp"
#include "documents/admin_api/settings_documents.hpp"
#include "encoding/unicode_case.hpp"
#include "links/publish/console_publications.hpp"
#include "service/console_session.hpp"
#include "service/open_nap_service.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using admin_api::ConsoleSettingsDocument;

constexpr std::string_view kConsoleUnavailable = "console_settings_unavailable";
constexpr std::string_view kConsoleInvalid = "invalid_console_settings";
constexpr std::string_view kConsoleNameInUse = "console_username_in_use";
constexpr std::string_view kConsoleNameOnline = "console_username_online";
// The highest link speed a client may announce.
constexpr std::uint8_t kHighestConsoleSpeed = 10;

void rename_unpublished(std::string_view error_id) {
  DiagnosticLine("KESTRUM_SERVER_LINK_SYNC_DEGRADED").field("error_id", error_id).emit();
}

// The old console name leaves the network before the new one arrives, so no server ever
// holds both; each publication is awaited before the next.
asio::awaitable<void> tell_links_of_rename(std::shared_ptr<ConsoleIdentityLinks> links,
                                           std::string old_name, std::string new_name) {
  auto kick = links->publish_remote_kick(std::move(old_name));
  if (!co_await std::move(kick)) {
    rename_unpublished("console-rename-offline-unpublished");
  }
  auto update = links->publish_user_update(std::move(new_name));
  if (!co_await std::move(update)) {
    rename_unpublished("console-rename-online-unpublished");
  }
}

asio::awaitable<AdminResponse> put_console_settings(BlockingPool& pool, AdminRequest request) {
  auto front = settings_write_front<ConsoleSettingsDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  const std::shared_ptr<OpenNapSettingsControl> control = front->control;
  std::optional<OpenNapSettings> settings = co_await load_settings_step(pool, control->database());
  if (!settings) {
    co_return AdminResponse::error(503, kConsoleUnavailable);
  }
  if (settings->revision != front->expected) {
    co_return revision_conflict_response();
  }
  const ConsoleSettingsDocument& document = front->document;
  const std::shared_ptr<ConsoleIdentityLinks> links =
      request.services ? request.services->console_links : nullptr;
  if (links) {
    // A name another server of the network gives its console would be two consoles.
    std::vector<std::string> taken = co_await links->console_names();
    const std::string wanted = encoding::unicode_lowercase(document.console_username);
    for (const std::string& name : taken) {
      if (encoding::unicode_lowercase(name) == wanted) {
        co_return AdminResponse::error(400, kConsoleNameInUse);
      }
    }
  }
  const std::string old_name = settings->runtime.console_username;
  const std::uint8_t old_speed = settings->runtime.console_speed;
  auto named = apply_console_username(std::move(settings->runtime), document.console_username);
  if (!named || document.console_speed > kHighestConsoleSpeed) {
    co_return AdminResponse::error(400, kConsoleInvalid);
  }
  // The console cannot move to a name a user is logged in (or logging in) under: refused
  // here, before the store, so the page never shows a name the console does not carry.
  const OpenNapService* service = request.services ? request.services->open_nap.get() : nullptr;
  const std::shared_ptr<ConsoleSession> console = service ? service->console_session() : nullptr;
  if (console && named->console_username != old_name && !console->can_take(named->console_username)) {
    co_return AdminResponse::error(409, kConsoleNameOnline);
  }
  named->console_speed = document.console_speed;
  settings->runtime = std::move(*named);
  auto stored = co_await apply_settings_step(pool, control, front->expected, std::move(*settings),
                                             std::string(front->admin.actor()));
  if (!stored) {
    co_return AdminResponse::error(503, kConsoleUnavailable);
  }
  if (!*stored) {
    co_return settings_apply_refusal(stored->error(), 400, kConsoleInvalid, kConsoleUnavailable);
  }
  const OpenNapSettings& now = **stored;
  if (links && now.runtime.console_username != old_name) {
    auto tell = tell_links_of_rename(links, old_name, now.runtime.console_username);
    co_await std::move(tell);
  } else if (links && now.runtime.console_speed != old_speed) {
    ConsoleIdentityLinks& told = *links;
    LifecycleSnapshot record =
        build_console_state_record(control->cells().console_username.read(), now.runtime.console_speed);
    auto step = told.publish_user_state_update(std::move(record));
    (void)co_await std::move(step); // the publication writes its own failure
  }
  co_return AdminResponse::json(200, page_document_text<console_settings_document>(now));
}

} // namespace

AdminRouter console_settings_write_route(SettingsRouteState state) {
  return settings_route_router("PUT", "/api/v1/admin/settings/console", state, put_console_settings);
}

} // namespace kestrum

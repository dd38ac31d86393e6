#include "admin/settings/console_settings_write_route.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "admin/settings/settings_read_documents.hpp"
#include "admin/settings/settings_write_pipeline.hpp"
#include "async/blocking_step.hpp"
#include "documents/admin_api/channel_documents.hpp"
#include "documents/admin_api/settings_documents.hpp"
#include "settings/open_nap_settings_apply.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using admin_api::ConsoleSettingsDocument;

constexpr std::string_view kConsoleUnavailable = "console_settings_unavailable";
constexpr std::string_view kConsoleInvalid = "invalid_console_settings";
// The highest link speed a client may announce.
constexpr std::uint8_t kHighestConsoleSpeed = 10;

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
  auto named = apply_console_username(std::move(settings->runtime), document.console_username);
  if (!named || document.console_speed > kHighestConsoleSpeed) {
    co_return AdminResponse::error(400, kConsoleInvalid);
  }
  named->console_speed = document.console_speed;
  settings->runtime = std::move(*named);
  auto store = [control, expected = front->expected, settings = std::move(*settings),
                actor = std::string(front->admin.actor())]() mutable {
    return apply_open_nap_settings(*control, expected, std::move(settings), actor);
  };
  auto stored = co_await run_blocking_step(pool, std::move(store));
  if (!stored) {
    co_return AdminResponse::error(503, kConsoleUnavailable);
  }
  if (!*stored) {
    switch (stored->error().kind) {
    case OpenNapSettingsError::Kind::InvalidSettings:
      co_return AdminResponse::error(400, kConsoleInvalid);
    case OpenNapSettingsError::Kind::RevisionConflict:
      co_return revision_conflict_response();
    default:
      co_return AdminResponse::error(503, kConsoleUnavailable);
    }
  }
  co_return AdminResponse::json(200, page_document_text<console_settings_document>(**stored));
}

} // namespace

AdminRouter console_settings_write_route(SettingsRouteState state) {
  BlockingPool& pool = *state.pool;
  AdminRouter router;
  router.route("PUT", "/api/v1/admin/settings/console", [&pool](AdminRequest request) {
    return put_console_settings(pool, std::move(request));
  });
  return router;
}

} // namespace kestrum

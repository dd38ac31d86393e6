#include "admin/skerrow/skerrow_host_answer.hpp"

#include <optional>
#include <utility>

#include "json/json_value.hpp"
#include "settings/open_nap_settings_apply.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum {
namespace {

// Another writer may save between our load and our save; the losing side reads again.
constexpr int kServerNameAttempts = 3;

} // namespace

bool adopt_primary_host_as_server_name(OpenNapSettingsControl& control, std::string_view name,
                                       std::string_view actor,
                                       const BeforeServerNameSave& before_save) {
  for (int attempt = 0; attempt < kServerNameAttempts; ++attempt) {
    auto settings = load_open_nap_settings(control.database());
    if (!settings) {
      return false;
    }
    if (settings->runtime.server_fqdn == name) {
      return true;
    }
    auto named = apply_server_fqdn(settings->runtime, name);
    if (!named) {
      return false;
    }
    const std::uint64_t expected = settings->revision;
    settings->runtime = std::move(*named);
    if (before_save) {
      before_save(attempt);
    }
    auto saved = apply_open_nap_settings(control, expected, std::move(*settings), actor);
    if (saved) {
      return true;
    }
    if (saved.error().kind != OpenNapSettingsError::Kind::RevisionConflict) {
      return false;
    }
  }
  return false;
}

boost::asio::awaitable<AdminResponse>
skerrow_host_response(BlockingPool& pool, std::shared_ptr<OpenNapSettingsControl> control,
                      std::string actor, std::shared_ptr<SkerrowLink> link,
                      BeforeServerNameSave before_save) {
  // Named first: g++ 12 copies a coroutine argument inside a co_await bytewise.
  auto status = [link] { return link->status_view(); };
  auto snapshot = run_link_blocking(pool, std::move(status));
  auto view = co_await std::move(snapshot);
  if (!view) {
    co_return skerrow_error_response(view.error());
  }
  JsonValue document = view->to_json_value();
  JsonValue::Object* members = document.if_object();
  const JsonValue::Object::const_iterator primary = members->find("primary");
  if (primary != members->end() && primary->second.if_string() != nullptr) {
    auto adopt = [control, name = *primary->second.if_string(), actor = std::move(actor),
                  before_save = std::move(before_save)] {
      return adopt_primary_host_as_server_name(*control, name, actor, before_save);
    };
    auto adopting = run_blocking_step(pool, std::move(adopt));
    const std::optional<bool> saved = co_await std::move(adopting);
    members->insert_or_assign("serverNameSaved", JsonValue(saved.value_or(false)));
  }
  co_return AdminResponse::json(200, document.to_json_text());
}

} // namespace kestrum

#include "admin/settings/filename_blocklist_write_route.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "admin/admin_services.hpp"
#include "admin/settings/settings_revision.hpp"
#include "admin/settings/settings_write_pipeline.hpp"
#include "async/blocking_step.hpp"
#include "documents/admin_api/channel_documents.hpp"
#include "documents/admin_api/settings_documents.hpp"
#include "runtime/link_command_relay.hpp"
#include "runtime/session_runtime.hpp"
#include "service/open_nap_service.hpp"
#include "settings/open_nap_settings_apply.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "shares/blocklist/filename_block_list.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kBlocklistUnavailable = "filename_blocklist_settings_unavailable";

// Loads and applies the settings with the switch set, again after a revision conflict
// (another page saved in between); true once stored.
constexpr int kSwitchAttempts = 5;

bool store_switch(OpenNapSettingsControl& control, bool enabled, std::string_view actor) {
  for (int attempt = 0; attempt < kSwitchAttempts; ++attempt) {
    auto settings = load_open_nap_settings(control.database());
    if (!settings) {
      return false;
    }
    const std::uint64_t expected = settings->revision;
    settings->runtime.filename_blocklist_enabled = enabled;
    auto stored = apply_open_nap_settings(control, expected, std::move(*settings), actor);
    if (stored) {
      return true;
    }
    if (stored.error().kind != OpenNapSettingsError::Kind::RevisionConflict) {
      return false;
    }
  }
  return false;
}

std::string_view needs_filename_blocklist(const AdminServices& services) {
  return services.filename_blocklist ? "" : "FilenameBlockList";
}

AdminResponse replacement_refusal(const FilenameBlockListError& error) {
  switch (error.kind) {
  case FilenameBlockListError::Kind::InvalidRule:
    return AdminResponse::error(400, "invalid_filename_blocklist_settings");
  case FilenameBlockListError::Kind::RuleTooShort:
    return AdminResponse::error(400, "filename_block_rule_too_short");
  case FilenameBlockListError::Kind::RevisionConflict:
    return revision_conflict_response();
  default:
    return AdminResponse::error(503, kBlocklistUnavailable);
  }
}

asio::awaitable<AdminResponse> put_filename_blocklist(BlockingPool& pool, AdminRequest request) {
  auto front = settings_write_front<admin_api::FilenameBlocklistSettingsDocument>(
      request, needs_filename_blocklist);
  if (!front) {
    co_return std::move(front.error());
  }
  std::shared_ptr<const FilenameBlockList> list = request.services->filename_blocklist;
  const std::shared_ptr<OpenNapSettingsControl> control = front->control;
  admin_api::FilenameBlocklistSettingsDocument& document = front->document;
  auto replace = [list, expected = front->expected, rules = std::move(document.rules)] {
    return list->replace_rules(expected, rules);
  };
  auto replaced = co_await run_blocking_step(pool, std::move(replace));
  if (!replaced) {
    co_return AdminResponse::error(503, kBlocklistUnavailable);
  }
  if (!*replaced) {
    co_return replacement_refusal(replaced->error());
  }
  const bool enabled = document.enabled;
  auto store = [control, enabled, actor = std::string(front->admin.actor())] {
    return store_switch(*control, enabled, actor);
  };
  if (auto stored = co_await run_blocking_step(pool, std::move(store)); !stored || !*stored) {
    co_return AdminResponse::error(503, kBlocklistUnavailable);
  }
  list->set_enabled(enabled);
  FilenameBlockListSnapshot& saved = **replaced;
  // The linked servers that share block lists take the saved list whole.
  const std::shared_ptr<const SessionRuntime> runtime =
      request.services->open_nap ? request.services->open_nap->session_runtime() : nullptr;
  if (runtime) {
    co_await broadcast_block_list_to_links(*runtime, saved.rules);
  }
  co_return AdminResponse::json(
      200, admin_api::settings_document_text(
               saved.revision,
               admin_api::FilenameBlocklistSettingsDocument{std::move(saved.rules), enabled}));
}

} // namespace

AdminRouter filename_blocklist_write_route(SettingsRouteState state) {
  return settings_route_router("PUT", "/api/v1/admin/settings/filename-blocklist", state, put_filename_blocklist);
}

} // namespace kestrum

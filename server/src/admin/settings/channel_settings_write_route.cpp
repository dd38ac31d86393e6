#include "admin/settings/channel_settings_write_route.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "admin/admin_services.hpp"
#include "admin/settings/settings_read_documents.hpp"
#include "admin/settings/settings_write_pipeline.hpp"
#include "async/blocking_step.hpp"
#include "channels/channel_runtime_policy_store.hpp"
#include "documents/admin_api/channel_documents.hpp"
#include "documents/admin_api/settings_documents.hpp"
#include "settings/open_nap_settings_apply.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using admin_api::ChannelSettingsDocument;

constexpr std::string_view kChannelUnavailable = "channel_settings_unavailable";
constexpr std::string_view kChannelInvalid = "invalid_channel_settings";

std::string_view needs_channel_policy(const AdminServices& services) {
  return services.channel_policy ? "" : "ChannelRuntimePolicyControl";
}

struct StoredChannelSettings {
  OpenNapSettings settings;
  ChannelRuntimePolicy policy;
};

std::optional<StoredChannelSettings> load_both(const Database& database) {
  auto settings = load_open_nap_settings(database);
  if (!settings) {
    return std::nullopt;
  }
  auto policy = load_channel_runtime_policy(database);
  if (!policy) {
    return std::nullopt;
  }
  return StoredChannelSettings{std::move(*settings), *policy};
}

// The runtime members of the document on a copy of the loaded settings, in the order the
// rules are checked; none when one refuses.
std::optional<OpenNapRuntimeSettings> changed_runtime(OpenNapRuntimeSettings s,
                                                      const ChannelSettingsDocument& d) {
  for_each_member_pair(kChannelRuntimeFields, [&](auto kept, auto shown) { s.*kept = d.*shown; });
  ForceEnterSettings force_enter = s.force_enter;
  for_each_member_pair(kChannelForceEnterFields,
                       [&](auto kept, auto shown) { force_enter.*kept = d.*shown; });
  auto entered = apply_force_enter_rules(std::move(s), std::move(force_enter));
  if (!entered) {
    return std::nullopt;
  }
  auto aliased = apply_force_invite_command(std::move(*entered), d.invite_alias);
  if (!aliased || d.channel_log_retention_days == 0) {
    return std::nullopt;
  }
  auto flooded = apply_chat_flood_settings(
      std::move(*aliased), d.chat_flood_enabled, d.chat_flood_window_seconds,
      d.chat_flood_same_message_count, d.chat_flood_total_message_count, d.chat_flood_mute_minutes);
  if (!flooded) {
    return std::nullopt;
  }
  return std::move(*flooded);
}

ChannelRuntimePolicy document_policy(const ChannelSettingsDocument& d) {
  ChannelRuntimePolicy policy;
  for_each_member_pair(kChannelPolicyFields,
                       [&](auto kept, auto shown) { policy.*kept = d.*shown; });
  return policy;
}

asio::awaitable<AdminResponse> put_channel_settings(BlockingPool& pool, AdminRequest request) {
  auto front = settings_write_front<ChannelSettingsDocument>(request, needs_channel_policy);
  if (!front) {
    co_return std::move(front.error());
  }
  const std::shared_ptr<OpenNapSettingsControl> control = front->control;
  std::shared_ptr<ChannelRuntimePolicyControl> live_policy = request.services->channel_policy;
  auto load = [database = control->database()] { return load_both(database); };
  auto loaded = co_await run_blocking_step(pool, std::move(load));
  if (!loaded || !*loaded) {
    co_return AdminResponse::error(503, kChannelUnavailable);
  }
  StoredChannelSettings& stored = **loaded;
  const ChannelSettingsDocument& document = front->document;
  if (stored.settings.revision != front->expected ||
      stored.policy.revision != document.policy_revision) {
    co_return revision_conflict_response();
  }
  std::optional<OpenNapRuntimeSettings> runtime =
      changed_runtime(std::move(stored.settings.runtime), document);
  if (!runtime) {
    co_return AdminResponse::error(400, kChannelInvalid);
  }
  stored.settings.runtime = std::move(*runtime);
  auto apply = [control, live_policy, expected = front->expected,
                settings = std::move(stored.settings), policy = document_policy(document),
                actor = std::string(front->admin.actor())]() mutable {
    return apply_open_nap_settings_with_channel_policy(*control, expected, std::move(settings),
                                                       actor, policy, *live_policy);
  };
  auto applied = co_await run_blocking_step(pool, std::move(apply));
  if (!applied) {
    co_return AdminResponse::error(503, kChannelUnavailable);
  }
  if (!*applied) {
    co_return settings_apply_refusal(applied->error(), 400, kChannelInvalid, kChannelUnavailable);
  }
  const OpenNapSettingsWithChannelPolicy& saved = **applied;
  co_return AdminResponse::json(
      200, admin_api::settings_document_text(
               saved.settings.revision, channel_settings_document(saved.settings.runtime, saved.policy)));
}

} // namespace

AdminRouter channel_settings_write_route(SettingsRouteState state) {
  return settings_route_router("PUT", "/api/v1/admin/settings/channel", state, put_channel_settings);
}

} // namespace kestrum

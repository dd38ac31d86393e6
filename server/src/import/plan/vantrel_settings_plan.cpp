#include "import/plan/vantrel_settings_plan.hpp"

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"
#include "import/config/vantrel_ini_keys.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum {
namespace {

bool usable_channel_name(std::string_view name) noexcept {
  return !name.empty() && name.size() <= 32 &&
         name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

// The stored channel a force-enter channel meets, compared with ASCII capitals lowered.
const admin_api::RegisteredChannelDocument* existing_channel(const ServerStateSnapshot& current,
                                                             std::string_view name) {
  for (const auto& channel : current.registered_channels) {
    if (usable_channel_name(channel.name) && encoding::ascii_iequals(channel.name, name)) {
      return &channel;
    }
  }
  return nullptr;
}

PointSettings planned_points(const VantrelConfigImport& config, const PointSettings& current) {
  const auto& rating = config.rating;
  const PointSettings& read = rating.points;
  PointSettings points = current;
  points.initial_grant = read.initial_grant;
  points.channel_message_credit = read.channel_message_credit;
  points.accepted_search_cost = read.accepted_search_cost;
  points.transfer_requester_cost = read.transfer_requester_cost;
  points.transfer_sharer_reward = read.transfer_sharer_reward;
  points.enabled = read.enabled;
  points.user_transfer_mod_plus_only = read.user_transfer_mod_plus_only;
  // A share count of 0 is not imported: the current value stays.
  if (rating.browse_queue_share_count) {
    points.browse_queue_block.share_count.value = *rating.browse_queue_share_count;
  }
  if (rating.search_share_count) {
    points.search_block.share_count.value = *rating.search_share_count;
  }
  return points;
}

} // namespace

std::expected<VantrelImportPlan, ConfigKeyError>
plan_vantrel_settings_import(VantrelConfigImport config, ServerStateSnapshot current) {
  VantrelImportPlan plan;
  const auto language = protocol_language(config.settings.runtime.protocol_locale);
  for (const auto& channel : config.channels.force_enter_channels) {
    ForceEnterRule rule;
    if (const auto* existing = existing_channel(current, channel.definition.name())) {
      rule.channel_name = existing->name;
    } else {
      ChannelDefinition created = channel.definition;
      created.fill_default_texts(language);
      rule.channel_name = created.name();
      plan.channels_to_create.push_back(std::move(created));
    }
    for (const auto level : channel.levels) {
      rule.levels.push_back(static_cast<ForceEnterLevel>(level));
    }
    plan.force_enter_rules.push_back(std::move(rule));
  }

  plan.settings = config.settings;
  ForceEnterSettings force_enter = plan.settings.runtime.force_enter;
  force_enter.rules = plan.force_enter_rules;
  auto forced = apply_force_enter_rules(std::move(plan.settings.runtime), std::move(force_enter));
  if (!forced) {
    const auto line =
        config.channels.force_enter_channels.empty()
            ? std::nullopt
            : std::optional<std::uint64_t>(config.channels.force_enter_channels.front().line);
    return rejected_by_kestrum("Channels", "ForceEnterChannel", line);
  }
  plan.settings.runtime = std::move(*forced);

  const auto& channels = config.channels;
  plan.channel_policy = current.channel_policy;
  plan.channel_policy.allow_dynamic_create = channels.allow_create;
  plan.channel_policy.max_channels_per_user = channels.max_channels;
  plan.channel_policy.max_channels_total = channels.max_channels_total;
  plan.channel_policy.max_channel_public_bytes = channels.max_chat_message;
  plan.channel_policy.anonymous_leech_identity = channels.no_leech_secret;
  const auto& policy = plan.channel_policy;
  if (policy.revision == 0 || policy.max_channels_per_user > 15 ||
      policy.max_channels_total > 1023 || policy.max_channel_public_bytes == 0 ||
      policy.anonymous_user_cap < 2) {
    return rejected_by_kestrum("Channels", "MaxChannels", channels.max_channels_key);
  }
  plan.channel_limit_warning =
      current.registered_channels.size() + plan.channels_to_create.size() >=
      policy.max_channels_total;

  if (!config.rating.browse_queue_share_count) {
    plan.not_imported_keys.push_back(ConfigKeyName{"Share", "SearchDomShare"});
  }
  if (!config.rating.search_share_count) {
    plan.not_imported_keys.push_back(ConfigKeyName{"Share", "SearchSearchBlockShare"});
  }
  plan.point_settings = planned_points(config, current.points);
  if (!validate_point_settings(plan.point_settings)) {
    return rejected_by_kestrum("Other5", "EnableRating", std::nullopt);
  }

  const auto& entries = config.redirect.redirect_entries;
  std::vector<std::string> host_ports;
  for (const auto& server : config.linked_servers) {
    std::string host_port = fmt::format("{}:{}", server.host, server.port);
    // Only an entry the earlier server's operator left unticked takes a server out of
    // the redirect targets; servers no entry names stay targets.
    const bool unselected = std::ranges::any_of(entries, [&](const RedirectEntry& entry) {
      return !entry.selected && entry.host_port == host_port;
    });
    plan.linked_servers.push_back(PlannedLinkedServer{server, !unselected});
    plan.redirect_target_count += unselected ? 0 : 1;
    plan.reconnect_count += server.relink_secs ? 1 : 0;
    host_ports.push_back(std::move(host_port));
  }
  plan.redirect_entry_count = entries.size();
  plan.redirect_unmatched_count =
      static_cast<std::size_t>(std::ranges::count_if(entries, [&](const RedirectEntry& entry) {
        return std::ranges::find(host_ports, entry.host_port) == host_ports.end();
      }));
  plan.config = std::move(config);
  plan.current = std::move(current);
  return plan;
}

} // namespace kestrum

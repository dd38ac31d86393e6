#pragma once

// The settings side of an import, planned against the target's current state: the
// runtime settings with their force-enter rules, the registered channels those rules
// need, the channel policy, the point settings, the linked servers with their
// redirect-target flags, the keys not imported, a warning and the counts the preview and
// report show. Computes only: reads no file, writes and logs nothing.

#include <cstddef>
#include <expected>
#include <vector>

#include "channels/records/channel_definition.hpp"
#include "import/errors/config_key_error.hpp"
#include "import/plan/server_state_snapshot.hpp"
#include "import/config/vantrel_config_import.hpp"

namespace kestrum {

struct PlannedLinkedServer {
  VantrelLinkedServer server;
  bool redirect_target = true;
};

struct VantrelImportPlan {
  OpenNapSettings settings;                          // with the force-enter rules stored
  std::vector<ForceEnterRule> force_enter_rules;     // group order
  std::vector<ChannelDefinition> channels_to_create; // group order, default texts filled in
  ChannelRuntimePolicy channel_policy;
  PointSettings point_settings;
  std::vector<PlannedLinkedServer> linked_servers;
  std::size_t redirect_target_count = 0;
  std::size_t reconnect_count = 0;
  std::size_t redirect_entry_count = 0;
  std::size_t redirect_unmatched_count = 0;
  std::vector<ConfigKeyName> not_imported_keys;
  bool channel_limit_warning = false; // "max-channels-total-at-most-registered-channels"
  // Carried for the comparison and the apply.
  VantrelConfigImport config;
  ServerStateSnapshot current;
};

// The three refusals are RejectedByKestrum: on [Channels] ForceEnterChannel (rules the
// settings refuse), [Channels] MaxChannels (a policy the store would refuse) and
// [Other5] EnableRating without a line (point settings the store would refuse).
[[nodiscard]] std::expected<VantrelImportPlan, ConfigKeyError>
plan_vantrel_settings_import(VantrelConfigImport config, ServerStateSnapshot current);

} // namespace kestrum

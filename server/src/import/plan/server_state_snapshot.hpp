#pragma once

// The current configuration of an import target: the OpenNap settings and every other
// stored setting or list an import can change, as one value. The plan starts from it
// and the apply compares it again, so a snapshot taken in several reads loses nothing.

#include <optional>
#include <string>
#include <vector>

#include "accounts/vantrel_compat_settings.hpp"
#include "channels/records/channel_definition.hpp"
#include "documents/admin_api/management_documents.hpp"
#include "documents/point_settings.hpp"
#include "links/store/link_runtime_settings.hpp"
#include "observability/log_settings.hpp"
#include "settings/channel_runtime_policy.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

struct ServerStateSnapshot {
  LogOutputSettings log_output;
  std::optional<OpenNapSettings> settings; // none when the target has no OpenNap sections
  std::vector<std::string> user_id_blacklist;
  std::vector<std::string> password_deny_list;
  std::vector<std::string> filename_block_rules;
  std::vector<admin_api::RegisteredChannelDocument> registered_channels;
  // The same channels as the store gives them (operators and voices read in the
  // target's own user-name mode); an import of channels merges into these.
  std::vector<ChannelDefinition> channel_definitions;
  ChannelRuntimePolicy channel_policy;
  PointSettings points = default_point_settings();
  LinkRuntimeSettings link_settings = default_link_runtime_settings();
  VantrelCompatSettings compat;
};

// `snapshot` with its registered channels replaced by `channels`.
[[nodiscard]] ServerStateSnapshot
replace_snapshot_channels(ServerStateSnapshot snapshot,
                          std::vector<admin_api::RegisteredChannelDocument> channels);

} // namespace kestrum

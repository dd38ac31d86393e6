#pragma once

// The base record of a configuration import: what every key the earlier server's file
// does not hold takes its value from. The settings are those of a new installation for
// the chosen server name; the side stores take their own fixed defaults (the default
// point settings, the link settings' defaults: hub mode off, both synchronisations and
// remote users on, the one redirect port 8875 and redirect off; the channel policy's
// defaults; no filename rules, user-id fragments or denied passwords). A plain value.

#include <string>
#include <vector>

#include "documents/point_settings.hpp"
#include "links/store/link_runtime_settings.hpp"
#include "settings/channel_runtime_policy.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

struct VantrelConfigBase {
  OpenNapRuntimeSettings settings;
  ChannelRuntimePolicy channel_policy;
  PointSettings points;
  LinkRuntimeSettings links;
  std::vector<std::string> filename_rules;
  std::vector<std::string> user_id_fragments;
  std::vector<std::string> password_entries;
};

} // namespace kestrum

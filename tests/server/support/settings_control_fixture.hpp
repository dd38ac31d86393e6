#pragma once

// A live settings control over the default settings, for tests of code that reads the
// live cells (the runtime's `settings_control`), and the one change those tests make:
// the blocked-file allowances of the share limits.

#include <memory>
#include <string_view>

#include "persistence/database/database.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum::testing {

// Throws (failing the test) when the defaults cannot be made.
inline std::shared_ptr<OpenNapSettingsControl> default_settings_control(const Database& database,
                                                                        std::string_view server_name) {
  OpenNapRuntimeSettings defaults = default_open_nap_settings(server_name).value();
  LiveSettingsCells cells = new_live_settings_cells(OpenNapSettings{defaults, 1, ServerId{1}}).value();
  return std::make_shared<OpenNapSettingsControl>(database, std::move(cells), 1);
}

inline void set_blocked_share_allowances(const OpenNapSettingsControl& control, bool users, bool mods) {
  ShareLimits limits = control.cells().share_limits.read();
  limits.users_share_blocked = users;
  limits.mods_share_blocked = mods;
  control.cells().share_limits.store(limits);
}

} // namespace kestrum::testing

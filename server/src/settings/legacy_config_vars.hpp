#pragma once

// The classic OpenNap server variables: 24 names an operator reads and changes from a
// client, each a view of one field of a real store. This file holds the table of names,
// the value texts and the parsing of values, and the reading and changing of the 16
// variables kept in the OpenNap runtime settings; the operations over every store (with
// the channel policy, the link settings and the autostart entry) are
// config_vars/server_config_vars.hpp.
//
// The table, in listing order ("network_hub" last: readable by name, never listed):
//
//   name                    store             field                      shown as
//   "max_clones"            runtime settings  max_connections_per_ip     decimal; 0..256
//   "max_users_per_minute"  runtime settings  new_logins_per_minute      decimal; 0..65535
//   "registered_only"       runtime settings  not allow_unregistered     yes/no
//   "max_share"             runtime settings  share_per_user_cap         count, "0" unset
//   "max_share_total"       runtime settings  share_server_total_cap     count, "0" unset
//   "allow_register"        runtime settings  allow_register             yes/no
//   "share_error_inform"    runtime settings  (none)                     always "yes"
//   "min_share"             runtime settings  min_share_ban_files        count, "0" unset
//   "min_share_size"        runtime settings  min_share_ban_bytes        whole MiB, "0" unset
//   "min_share_delay"       runtime settings  min_share_grace_secs       whole minutes
//   "allow_share"           runtime settings  not share_search_paused    yes/no
//   "stats_delay"           runtime settings  stats_push_secs            decimal; 15..300
//   "drop_search_results"   runtime settings  drop_search_results        yes/no
//   "drop_search_requests"  runtime settings  drop_search_requests       yes/no
//   "drop_browse_results"   runtime settings  drop_browse_results        yes/no
//   "drop_browse_requests"  runtime settings  drop_browse_requests       yes/no
//                           (the four drop switches are stored and shown only; nothing
//                           else reads them)
//   "allow_create_channels" channel policy    allow_dynamic_create       yes/no
//   "hub_syncban"           link settings     sync_bans                  yes/no
//   "hub_syncreg"           link settings     sync_registered            yes/no
//   "hub_syncblock"         link settings     sync_blocks                yes/no
//   "max_servers_enabled"   link settings     max_direct_links is set    yes/no
//   "max_servers"           link settings     max_direct_links           decimal, "0" none
//   "auto_startup"          autostart entry   the entry is registered    yes/no
//   "network_hub"           link settings     hub_mode                   yes/no; read-only
//
// Names are matched exactly, byte for byte: callers lower-case what a user typed first.
// Everything here is pure and thread-safe, except the two change loops at the end, which
// block on the database (and on Argon2 hashing inside apply_login_settings).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/database/database.hpp"
#include "settings/config_value_text.hpp"
#include "settings/open_nap_runtime_settings.hpp"
#include "settings/open_nap_settings_control.hpp"

namespace kestrum {

// "invalid configuration value", "configuration revision conflict",
// "configuration change failed".
[[nodiscard]] std::string error_text(ConfigVarSetError error);
// "InvalidValue", "RevisionConflict", "Failed".
[[nodiscard]] std::string error_debug(ConfigVarSetError error);

// The store that holds a variable's value.
enum class ConfigVarStore : std::uint8_t {
  RuntimeSettings,
  ChannelPolicy,
  LinkSettings,
  Autostart,
};

struct LegacyConfigVar {
  std::string_view name;
  ConfigVarStore store = ConfigVarStore::RuntimeSettings;
  bool listed = true;
};

// One variable with its value as shown.
struct ConfigVarEntry {
  std::string name;
  std::string value;

  friend bool operator==(const ConfigVarEntry&, const ConfigVarEntry&) = default;
};

// The 24 variables of the table above, in its order.
[[nodiscard]] std::span<const LegacyConfigVar> legacy_config_vars() noexcept;

// The store of `name`, or none for a name that is not one of the 24.
[[nodiscard]] std::optional<ConfigVarStore> legacy_config_var_store(std::string_view name) noexcept;

// True for each of the 24 names.
[[nodiscard]] bool is_legacy_config_var(std::string_view name) noexcept;

// The shown value of a runtime-settings variable, or none for any other name.
[[nodiscard]] std::optional<std::string> read_legacy_config_var(const OpenNapSettings& settings,
                                                                std::string_view name);

// The 16 runtime-settings variables with their values, in table order.
[[nodiscard]] std::vector<ConfigVarEntry> read_settings_config_vars(const OpenNapSettings& settings);

// `settings` with the field of the runtime-settings variable `name` changed to the value
// `value` asks for; every other field as given. InvalidValue for another name,
// "share_error_inform", a value text the variable does not accept (see the table; a
// "min_share_size" of 2^44 MiB or more, a "min_share_delay" whose seconds overflow 64
// bits), or a share cap changed while the other cap of the pair is stored as 0.
// "registered_only" goes through apply_login_settings with the unregistered level and
// the common password as they are: its InvalidSettings is InvalidValue, any other error
// Failed.
[[nodiscard]] std::expected<OpenNapSettings, ConfigVarSetError>
apply_legacy_config_var(OpenNapSettings settings, std::string_view name, std::string_view value);

// The most attempts of an optimistic change before RevisionConflict is reported.
inline constexpr int kConfigVarChangeAttempts = 5;

// Called with the attempt number (1 to 5) after an attempt has loaded the stored state
// and before it saves; a test makes a competing write here. Empty: nothing is called.
using ConfigVarBeforeSave = std::function<void(int attempt)>;

// The change of a runtime-settings variable, stored and pushed into the live cells of
// `control` (apply_open_nap_settings without the operator-notice step), with `actor` as
// the updater. Each of up to 5 attempts loads the settings (load failure: Failed),
// applies the change to them (apply_legacy_config_var: its error) and saves against the
// revision just loaded: a revision conflict starts the next attempt; InvalidSettings is
// InvalidValue; any other error (an actor the store refuses included) is Failed. Five
// conflicts in a row: RevisionConflict. InvalidValue at once for a name that is not one
// of the 24. Blocking: run it on the blocking-work pool.
[[nodiscard]] ConfigVarSetResult set_legacy_config_var(OpenNapSettingsControl& control,
                                                       std::string_view name,
                                                       std::string_view value,
                                                       std::string_view actor,
                                                       const ConfigVarBeforeSave& before_save = {});

// The same loop over the main store alone (save_open_nap_settings): the live cells do
// not change until the settings are next loaded.
[[nodiscard]] ConfigVarSetResult
set_legacy_config_var_stored(const Database& database, std::string_view name,
                             std::string_view value, std::string_view actor,
                             const ConfigVarBeforeSave& before_save = {});

} // namespace kestrum

#pragma once

// The classic OpenNap server variables over their real stores: listing, reading and
// changing the 24 names of settings/legacy_config_vars.hpp, each value computed from the
// store that holds it at the moment it is read:
//   - the 16 runtime-settings variables: the stored OpenNap settings (and, with a live
//     settings control, its cells);
//   - "allow_create_channels": the stored channel runtime policy (and the live policy);
//   - "hub_syncban", "hub_syncreg", "hub_syncblock", "max_servers_enabled",
//     "max_servers" and the unlisted, read-only "network_hub": the link settings row
//     (links/store/link_settings_store.hpp), only when the context has a link settings store;
//   - "auto_startup": the autostart entry (platform/autostart_control.hpp).
//
// Callers: the answer to client message 810 and the relayed variable commands of linked
// servers. These operations take the actor as text only and check no access right: the
// caller applies the level rule to the user who sent the command (reading from Admin
// up, changing from Elite up), also when the command arrives over a link, and
// lower-cases the name the user typed (an upper-case name is not recognised here).
//
// Outcomes: reads never fail outward (an unreadable store leaves the value out); a
// change answers success or one ConfigVarSetError (config_var_set_code gives the byte:
// 255, or 0 InvalidValue, 1 RevisionConflict, 2 Failed). Nothing is half-applied: a
// settings or channel-policy change stores the whole changed record under the next
// revision (up to 5 attempts against competing writers) or nothing; a link settings
// change is one row update, published to the link settings watch after it.
//
// All database, file and hashing work runs on the context's blocking-work pool; no lock
// is held across an await. The context's handles are borrowed: they must outlive the
// awaited operation. Pass named arguments (not temporaries) into these coroutines.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "config_vars/link_config_var_values.hpp"
#include "links/store/link_settings_store.hpp"
#include "persistence/database/database.hpp"
#include "settings/channel_runtime_policy.hpp"
#include "settings/legacy_config_vars.hpp"
#include "settings/open_nap_settings_control.hpp"

namespace kestrum {

// The handles every operation receives, borrowed from the caller.
struct LegacyConfigVarContext {
  const Database& database;                     // the main store
  ChannelRuntimePolicyControl& channel_policy;  // the live channel policy
  BlockingPool& pool;                           // where the blocking work runs
  // When present, runtime-settings changes are pushed into the live cells as well.
  OpenNapSettingsControl* settings_control = nullptr;
  // When absent, the link-settings variables are neither listed, nor read, nor set.
  const LinkSettingsStore* link_settings = nullptr;
};

// Every readable variable with its value, in table order: the 16 runtime-settings ones
// (none when the settings cannot be loaded), "allow_create_channels", the five listed
// link-settings ones (with a link settings store; each read anew) and "auto_startup";
// a value that cannot be read is left out. "network_hub" is never listed.
[[nodiscard]] boost::asio::awaitable<std::vector<ConfigVarEntry>>
list_legacy_config_vars(LegacyConfigVarContext context);

// The value of `name`, or none for a name that is not one of the 24, a link-settings
// name without a link settings store, or a store that cannot be read.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>>
get_legacy_config_var(LegacyConfigVarContext context, std::string name);

// Changes `name` to what `value` asks for, with `actor` as the updater of the settings.
//   runtime settings   set_legacy_config_var (with the control) or
//                      set_legacy_config_var_stored
//   channel policy     set_channel_create_var
//   link settings      Failed without a store; the value parsed first (InvalidValue);
//                      then the row loaded, the one field changed and stored (a load or
//                      store failure: Failed). "max_servers_enabled" true keeps the
//                      limit or sets 1, false removes it; "max_servers" takes 0 (no
//                      limit) to 4294967295.
//   "network_hub"      InvalidValue
//   "auto_startup"     the value parsed first (InvalidValue); the running executable's
//                      path (unknown: Failed); the entry registered (true) or removed
//                      (false) (a failure: Failed)
//   any other name     InvalidValue
// A blocking task that cannot run (the pool shutting down) is Failed.
[[nodiscard]] boost::asio::awaitable<ConfigVarSetResult>
change_legacy_config_var(LegacyConfigVarContext context, std::string name, std::string value,
                         std::string actor);

// "yes" or "no" from the stored channel policy's allow_dynamic_create; none when it
// cannot be loaded. Blocking.
[[nodiscard]] std::optional<std::string> read_channel_create_var(const Database& database);

// Changes allow_dynamic_create: the value parsed (its error), then up to 5 attempts of
// load, save with only that field changed against the loaded revision, and hand-over
// of the saved policy to `control`. A revision conflict starts the next attempt (five
// in a row: RevisionConflict); an out-of-range policy is InvalidValue; any other load
// or save error Failed. Blocking.
[[nodiscard]] ConfigVarSetResult
set_channel_create_var(const Database& database, ChannelRuntimePolicyControl& control,
                       std::string_view value, const ConfigVarBeforeSave& before_save = {});

// The value of a link-settings variable, loaded on the pool; none for another name (no
// load then), a failed load or a task that cannot run.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>>
read_link_config_var(const LinkSettingsStore& store, BlockingPool& pool, std::string name);

// "yes" when the autostart entry is registered, else "no"; none when it cannot be read.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>>
read_auto_startup_var(BlockingPool& pool);

} // namespace kestrum

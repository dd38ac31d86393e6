#pragma once

// The link-settings server variables ("hub_syncban", "hub_syncreg", "hub_syncblock",
// "max_servers_enabled", "max_servers" and the read-only "network_hub") as values: the
// shown text of each in a settings record, and a record with one of them changed as a
// value text asks. Pure functions (no store, no I/O); thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "links/store/link_runtime_settings.hpp"
#include "settings/config_value_text.hpp"

namespace kestrum {

// The shown value of a link-settings variable in `settings`, or none for another name.
[[nodiscard]] std::optional<std::string> link_config_var_value(const LinkRuntimeSettings& settings,
                                                               std::string_view name);

// `settings` with the link-settings variable `name` changed as `value` asks; every other
// field as given. InvalidValue for a value not accepted, "network_hub" or another name.
[[nodiscard]] std::expected<LinkRuntimeSettings, ConfigVarSetError>
apply_link_config_var(LinkRuntimeSettings settings, std::string_view name, std::string_view value);

} // namespace kestrum

#include "config_vars/link_config_var_values.hpp"

#include <cstdint>
#include <limits>

namespace kestrum {

std::optional<std::string> link_config_var_value(const LinkRuntimeSettings& settings,
                                                 std::string_view name) {
  if (name == "hub_syncban") {
    return std::string(yes_no_text(settings.sync_bans));
  }
  if (name == "hub_syncreg") {
    return std::string(yes_no_text(settings.sync_registered));
  }
  if (name == "hub_syncblock") {
    return std::string(yes_no_text(settings.sync_blocks));
  }
  if (name == "max_servers_enabled") {
    return std::string(yes_no_text(settings.max_direct_links.has_value()));
  }
  if (name == "max_servers") {
    return std::to_string(settings.max_direct_links.value_or(0));
  }
  if (name == "network_hub") {
    return std::string(yes_no_text(settings.hub_mode));
  }
  return std::nullopt;
}

std::expected<LinkRuntimeSettings, ConfigVarSetError>
apply_link_config_var(LinkRuntimeSettings settings, std::string_view name, std::string_view value) {
  if (name == "max_servers") {
    const auto limit = parse_config_unsigned(value, std::numeric_limits<std::uint32_t>::max());
    if (!limit) {
      return std::unexpected(limit.error());
    }
    settings.max_direct_links = *limit == 0 ? std::nullopt
                                            : std::optional(static_cast<std::uint32_t>(*limit));
    return settings;
  }
  bool* flag = nullptr;
  if (name == "hub_syncban") {
    flag = &settings.sync_bans;
  } else if (name == "hub_syncreg") {
    flag = &settings.sync_registered;
  } else if (name == "hub_syncblock") {
    flag = &settings.sync_blocks;
  } else if (name != "max_servers_enabled") {
    return std::unexpected(ConfigVarSetError::InvalidValue); // "network_hub" included
  }
  const auto on = parse_config_bool(value);
  if (!on) {
    return std::unexpected(on.error());
  }
  if (flag != nullptr) {
    *flag = *on;
  } else if (!*on) {
    settings.max_direct_links.reset();
  } else if (!settings.max_direct_links) {
    settings.max_direct_links = 1;
  }
  return settings;
}

} // namespace kestrum

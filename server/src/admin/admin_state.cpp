#include "admin/admin_state.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/plain_token.hpp"

namespace kestrum {
namespace {

constexpr std::array<AdminView, 7> kViews{{
    {"operations", "/admin/operations", "views.operations"},
    {"online_users", "/admin/users/online", "views.onlineUsers"},
    {"registered_users", "/admin/users/registered", "views.registeredUsers"},
    {"channels", "/admin/channels", "views.channels"},
    {"ban_list", "/admin/bans", "views.banList"},
    {"link_servers", "/admin/linked-servers", "views.linkServers"},
    {"guild", "/admin/guild", "views.guild"},
}};

} // namespace

AdminBootstrapConfig default_admin_bootstrap_config() {
  return AdminBootstrapConfig{};
}

ListPolicy default_admin_list_policy() {
  return ListPolicy{200, {100, 200, 500}, {5}, 1000};
}

std::span<const AdminView> admin_views() noexcept {
  return kViews;
}

std::optional<std::string> system_time_zone(const std::filesystem::path& root) {
  if (root == "/") {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
      std::string_view name(tz);
      if (name.starts_with(':')) {
        name.remove_prefix(1);
      }
      return std::string(name);
    }
  }
  if (std::ifstream file(root / "etc/timezone"); file) {
    std::string name;
    if (std::getline(file, name) && !name.empty()) {
      return name;
    }
  }
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(root / "etc/localtime", error);
  if (!error) {
    const std::string text = target.generic_string();
    constexpr std::string_view kZoneInfo = "zoneinfo/";
    if (const std::size_t at = text.find(kZoneInfo); at != std::string::npos) {
      return text.substr(at + kZoneInfo.size());
    }
  }
  return "UTC";
}

std::expected<AdminState, AdminBootstrapError>
build_admin_state(std::shared_ptr<const std::atomic<bool>> ready,
                  const AdminIdentitySource& host_name, const AdminIdentitySource& time_zone,
                  const AdminBootstrapConfig& config) {
  std::optional<std::string> host = plain_token(host_name());
  if (!host) {
    return std::unexpected(AdminBootstrapError::HostnameUnavailable);
  }
  std::optional<std::string> zone_text = time_zone();
  if (!zone_text) {
    return std::unexpected(AdminBootstrapError::TimezoneUnavailable);
  }
  std::optional<std::string> zone = plain_token(std::move(zone_text));
  if (!zone) {
    return std::unexpected(AdminBootstrapError::TimezoneInvalid);
  }
  AdminState state;
  state.bootstrap.server_host_name = std::move(*host);
  state.bootstrap.server_time_zone = std::move(*zone);
  state.bootstrap.locale = config.locale;
  state.bootstrap.retention_days = config.retention_days;
  state.ready = std::move(ready);
  return state;
}

} // namespace kestrum

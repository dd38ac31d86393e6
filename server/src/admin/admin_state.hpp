#pragma once

// AdminState: what the administration server keeps for its lifetime: the bootstrap the
// page reads first (server identity, locales, views, list policy), the readiness flag
// the start-up sequence sets, and the slots of the running services (the OpenNap
// service, the settings store). Slots of further services come with their routes.
// Copying shares every handle.
//
// build_admin_state checks the machine's identity: the host name and the time zone
// must be plain tokens (non-empty, no white space, no control character), else
// HostnameUnavailable / TimezoneInvalid; a time-zone source that gives nothing is
// TimezoneUnavailable.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin_bootstrap_error.hpp"
#include "admin/app_shell_fields.hpp"
#include "core/build_commit.hpp"
#include "core/server_version.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

class OpenNapService;
class ConsoleSessionHolder;

inline constexpr std::string_view kAdminServerVersion = kServerVersion;

struct AdminBootstrapConfig {
  std::string locale = "ja";
  std::uint32_t retention_days = 90;
};

[[nodiscard]] AdminBootstrapConfig default_admin_bootstrap_config();

struct AdminView {
  std::string_view id;
  std::string_view path;
  std::string_view label_key;
};

// The seven views of the page, in the order the page lists them.
[[nodiscard]] std::span<const AdminView> admin_views() noexcept;

// The list sizes and refresh intervals the page starts with.
[[nodiscard]] ListPolicy default_admin_list_policy();

struct AdminBootstrap {
  std::string server_host_name;
  std::string server_time_zone;
  std::string server_version{kAdminServerVersion};
  std::string server_commit{build_commit()}; // the commit the build came from
  std::string locale;                            // the default, until a stored one is read
  std::vector<std::string> locales{"ja", "en"};  // the built-in ones
  ListPolicy list_policy = default_admin_list_policy();
  std::uint32_t retention_days = 90;
  // The OpenNap server's name as it runs (the one it started with) and as saved for its
  // next start; the status route fills both at each request, and leaves them absent
  // without an OpenNap service.
  std::optional<std::string> server_name;
  std::optional<std::string> saved_server_name;
};

// Where the stored UI locale and the installed UI language files are.
struct AdminSettingsStore {
  Database database;
  std::filesystem::path data_root;
};

struct AdminState {
  AdminBootstrap bootstrap;
  std::shared_ptr<const std::atomic<bool>> ready;
  std::shared_ptr<const OpenNapService> service;
  std::optional<AdminSettingsStore> settings_store;
  // The web console's way to the console user (admin/console/console_session_holder.hpp).
  std::shared_ptr<ConsoleSessionHolder> console;
  // The days the maintenance keeps records for now (the metric worker's, which a save of
  // the logging settings changes); empty: the bootstrap's `retention_days`.
  std::function<std::uint32_t()> retention_days;
};

// The machine's sources, asked once by build_admin_state.
using AdminIdentitySource = std::function<std::optional<std::string>()>;

// The time zone's name: TZ (without a leading ":"), else the first line of
// /etc/timezone, else the target of the /etc/localtime link after ".../zoneinfo/",
// else "UTC". `root` replaces "/" (for tests).
[[nodiscard]] std::optional<std::string>
system_time_zone(const std::filesystem::path& root = "/");

[[nodiscard]] std::expected<AdminState, AdminBootstrapError>
build_admin_state(std::shared_ptr<const std::atomic<bool>> ready,
                  const AdminIdentitySource& host_name, const AdminIdentitySource& time_zone,
                  const AdminBootstrapConfig& config);

} // namespace kestrum

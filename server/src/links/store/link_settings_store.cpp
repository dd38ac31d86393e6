#include "links/store/link_settings_store.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/ascii_space.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "persistence/sqlite/stored_integer.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kLinkSettingsSelect =
    "SELECT hub_mode, sync_bans, sync_registered, redirect_enabled, accept_remote_users, "
    "sync_blocks, max_direct_links, meta_ports FROM server_link_settings WHERE id = 1";

constexpr std::string_view kLinkSettingsUpdate =
    "UPDATE server_link_settings SET hub_mode = ?1, sync_bans = ?2, sync_registered = ?3, "
    "redirect_enabled = ?4, accept_remote_users = ?5, sync_blocks = ?6, max_direct_links = ?7, "
    "meta_ports = ?8 WHERE id = 1";

// A stored flag: 0 or 1.
std::expected<bool, LinkedServerStoreError> stored_link_flag(const Statement& row, int column) {
  const auto value = row.read_int64(column);
  if (!value) {
    return std::unexpected(value.error());
  }
  const std::optional<bool> flag = stored_flag(*value);
  if (!flag) {
    return std::unexpected(LinkedServerStoreError::of(LinkedServerStoreError::Kind::InvalidStored));
  }
  return *flag;
}

} // namespace

std::string format_meta_ports(std::span<const std::uint16_t> ports) {
  std::string text;
  for (const std::uint16_t port : ports) {
    if (!text.empty()) {
      text += ' ';
    }
    text += std::to_string(port);
  }
  return text;
}

std::vector<std::uint16_t> parse_meta_ports(std::string_view text) {
  std::vector<std::uint16_t> ports;
  while (!text.empty()) {
    const auto start = std::find_if_not(text.begin(), text.end(), is_c_space);
    text.remove_prefix(static_cast<std::size_t>(start - text.begin()));
    const auto end = std::find_if(text.begin(), text.end(), is_c_space);
    const std::string_view token = text.substr(0, static_cast<std::size_t>(end - text.begin()));
    text.remove_prefix(token.size());
    const auto port =
        encoding::parse_unsigned_decimal(token, std::numeric_limits<std::uint16_t>::max());
    if (port && *port != 0 && std::ranges::find(ports, *port) == ports.end()) {
      ports.push_back(static_cast<std::uint16_t>(*port));
    }
  }
  return ports;
}

std::expected<std::optional<LinkRuntimeSettings>, LinkedServerStoreError>
read_link_runtime_settings(Connection& connection) {
  auto row = connection.prepare(kLinkSettingsSelect);
  if (!row) {
    return std::unexpected(row.error());
  }
  const auto found = row->step();
  if (!found) {
    return std::unexpected(found.error());
  }
  if (!*found) {
    return std::nullopt;
  }
  LinkRuntimeSettings settings;
  bool* const flags[] = {
      &settings.hub_mode,         &settings.sync_bans,           &settings.sync_registered,
      &settings.redirect_enabled, &settings.accept_remote_users, &settings.sync_blocks};
  for (int column = 0; column < 6; ++column) {
    const auto flag = stored_link_flag(*row, column);
    if (!flag) {
      return std::unexpected(flag.error());
    }
    *flags[column] = *flag;
  }
  const auto limit = row->read_int64(6);
  if (!limit) {
    return std::unexpected(limit.error());
  }
  if (*limit < 0 || *limit > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(LinkedServerStoreError::of(LinkedServerStoreError::Kind::InvalidStored));
  }
  if (*limit != 0) {
    settings.max_direct_links = static_cast<std::uint32_t>(*limit);
  }
  const auto ports = row->read_text(7);
  if (!ports) {
    return std::unexpected(ports.error());
  }
  settings.meta_ports = parse_meta_ports(*ports);
  return settings;
}

std::expected<LinkRuntimeSettings, LinkedServerStoreError>
load_link_runtime_settings(const Database& database) {
  auto connection = database.open_connection();
  if (!connection) {
    return std::unexpected(connection.error());
  }
  auto settings = read_link_runtime_settings(*connection);
  if (!settings) {
    return std::unexpected(settings.error());
  }
  if (!*settings) {
    return std::unexpected(LinkedServerStoreError::of(LinkedServerStoreError::Kind::InvalidStored));
  }
  return std::move(**settings);
}

LoginLinkSettings login_link_settings(const LinkRuntimeSettings& settings) noexcept {
  return LoginLinkSettings{.hub_mode = settings.hub_mode,
                           .accept_remote_users = settings.accept_remote_users,
                           .redirect_enabled = settings.redirect_enabled};
}

LinkSettingsStore::LinkSettingsStore(Database database, std::shared_ptr<LinkSettingsWatch> watch,
                                     std::optional<LoginLinkSettingsCell> login)
    : database_(std::move(database)), watch_(std::move(watch)), login_(std::move(login)) {}

std::expected<void, LinkedServerStoreError>
LinkSettingsStore::store_server_link_settings(const LinkRuntimeSettings& settings) const {
  const std::lock_guard lock(store_mutex_);
  auto connection = database_.open_connection();
  if (!connection) {
    return std::unexpected(connection.error());
  }
  auto updated = execute_counted(
      *connection, kLinkSettingsUpdate, flag_column(settings.hub_mode),
      flag_column(settings.sync_bans), flag_column(settings.sync_registered),
      flag_column(settings.redirect_enabled), flag_column(settings.accept_remote_users),
      flag_column(settings.sync_blocks), std::int64_t{settings.max_direct_links.value_or(0)},
      format_meta_ports(settings.meta_ports));
  if (!updated) {
    return std::unexpected(updated.error());
  }
  if (*updated != 1) {
    return std::unexpected(LinkedServerStoreError::of(LinkedServerStoreError::Kind::InvalidStored));
  }
  if (login_) {
    login_->store(login_link_settings(settings));
  }
  if (watch_) {
    watch_->set(settings);
  }
  return {};
}

} // namespace kestrum

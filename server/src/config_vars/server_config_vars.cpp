#include "config_vars/server_config_vars.hpp"

#include <limits>
#include <utility>

#include "async/blocking_step.hpp"
#include "channels/channel_runtime_policy_store.hpp"
#include "platform/autostart_control.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {
namespace {

bool is_link_config_var(std::string_view name) noexcept {
  return legacy_config_var_store(name) == ConfigVarStore::LinkSettings;
}

boost::asio::awaitable<ConfigVarSetResult> change_link_config_var(const LinkSettingsStore* store,
                                                                  BlockingPool& pool,
                                                                  std::string name,
                                                                  std::string value) {
  if (name == "network_hub") {
    co_return std::unexpected(ConfigVarSetError::InvalidValue); // never settable
  }
  if (store == nullptr) {
    co_return std::unexpected(ConfigVarSetError::Failed);
  }
  // The value is checked before the row is touched; the change itself is made to the
  // row as loaded.
  if (auto checked = apply_link_config_var(LinkRuntimeSettings{}, name, value); !checked) {
    co_return std::unexpected(checked.error());
  }
  auto job = [store, name = std::move(name), value = std::move(value)]() -> ConfigVarSetResult {
    auto loaded = store->load();
    if (!loaded) {
      return std::unexpected(ConfigVarSetError::Failed);
    }
    auto changed = apply_link_config_var(std::move(*loaded), name, value);
    if (!changed) {
      return std::unexpected(changed.error());
    }
    if (!store->store_server_link_settings(*changed)) {
      return std::unexpected(ConfigVarSetError::Failed);
    }
    return {};
  };
  auto result = co_await run_blocking_step(pool, std::move(job));
  co_return result.value_or(std::unexpected(ConfigVarSetError::Failed));
}

boost::asio::awaitable<ConfigVarSetResult> change_auto_startup_var(BlockingPool& pool,
                                                                   std::string value) {
  const auto enabled = parse_config_bool(value);
  if (!enabled) {
    co_return std::unexpected(enabled.error());
  }
  auto executable = running_executable_path();
  if (!executable) {
    co_return std::unexpected(ConfigVarSetError::Failed);
  }
  auto job = [control = AutostartControl(std::move(*executable)),
              on = *enabled]() -> ConfigVarSetResult {
    if (!control.set_autostart(on)) {
      return std::unexpected(ConfigVarSetError::Failed);
    }
    return {};
  };
  auto result = co_await run_blocking_step(pool, std::move(job));
  co_return result.value_or(std::unexpected(ConfigVarSetError::Failed));
}

} // namespace

std::optional<std::string> read_channel_create_var(const Database& database) {
  const auto policy = load_channel_runtime_policy(database);
  if (!policy) {
    return std::nullopt;
  }
  return std::string(yes_no_text(policy->allow_dynamic_create));
}

ConfigVarSetResult set_channel_create_var(const Database& database,
                                          ChannelRuntimePolicyControl& control,
                                          std::string_view value,
                                          const ConfigVarBeforeSave& before_save) {
  const auto allow = parse_config_bool(value);
  if (!allow) {
    return std::unexpected(allow.error());
  }
  using Kind = ChannelStoreError::Kind;
  const auto refusal = [](const ChannelStoreError& error) {
    switch (error.kind) {
    case Kind::RevisionConflict:
      return ConfigVarSetError::RevisionConflict;
    case Kind::InvalidChannelPolicy:
      return ConfigVarSetError::InvalidValue;
    default:
      return ConfigVarSetError::Failed;
    }
  };
  for (int attempt = 1; attempt <= kConfigVarChangeAttempts; ++attempt) {
    const auto policy = load_channel_runtime_policy(database);
    if (!policy) {
      return std::unexpected(refusal(policy.error()));
    }
    if (before_save) {
      before_save(attempt);
    }
    const auto saved = save_and_apply_channel_runtime_policy(
        database, control, policy->revision, *allow, policy->max_channels_per_user,
        policy->max_channels_total, policy->max_channel_public_bytes);
    if (saved) {
      return {};
    }
    if (saved.error().kind != Kind::RevisionConflict) {
      return std::unexpected(refusal(saved.error()));
    }
  }
  return std::unexpected(ConfigVarSetError::RevisionConflict);
}

boost::asio::awaitable<std::optional<std::string>>
read_link_config_var(const LinkSettingsStore& store, BlockingPool& pool, std::string name) {
  if (!is_link_config_var(name)) {
    co_return std::nullopt;
  }
  auto job = [&store, name = std::move(name)]() -> std::optional<std::string> {
    const auto settings = store.load();
    if (!settings) {
      return std::nullopt;
    }
    return link_config_var_value(*settings, name);
  };
  auto value = co_await run_blocking_step(pool, std::move(job));
  co_return value.value_or(std::nullopt);
}

boost::asio::awaitable<std::optional<std::string>> read_auto_startup_var(BlockingPool& pool) {
  auto executable = running_executable_path();
  auto job = [control = AutostartControl(executable.value_or(std::filesystem::path{}))]()
      -> std::optional<std::string> {
    const auto status = control.read_autostart_status();
    if (!status) {
      return std::nullopt;
    }
    return std::string(yes_no_text(status->present));
  };
  auto value = co_await run_blocking_step(pool, std::move(job));
  co_return value.value_or(std::nullopt);
}

boost::asio::awaitable<std::vector<ConfigVarEntry>>
list_legacy_config_vars(LegacyConfigVarContext context) {
  const Database& database = context.database;
  auto settings_job = [&database]() -> std::vector<ConfigVarEntry> {
    std::vector<ConfigVarEntry> entries;
    if (auto settings = load_open_nap_settings(database)) {
      entries = read_settings_config_vars(*settings);
    }
    if (auto allow = read_channel_create_var(database)) {
      entries.push_back({"allow_create_channels", std::move(*allow)});
    }
    return entries;
  };
  auto listed = co_await run_blocking_step(context.pool, std::move(settings_job));
  std::vector<ConfigVarEntry> entries = std::move(listed).value_or(std::vector<ConfigVarEntry>{});
  if (context.link_settings != nullptr) {
    for (const LegacyConfigVar& var : legacy_config_vars()) {
      if (!var.listed || var.store != ConfigVarStore::LinkSettings) {
        continue;
      }
      std::string name(var.name);
      auto value = co_await read_link_config_var(*context.link_settings, context.pool, name);
      if (value) {
        entries.push_back({std::move(name), std::move(*value)});
      }
    }
  }
  auto autostart = co_await read_auto_startup_var(context.pool);
  if (autostart) {
    entries.push_back({"auto_startup", std::move(*autostart)});
  }
  co_return entries;
}

boost::asio::awaitable<std::optional<std::string>>
get_legacy_config_var(LegacyConfigVarContext context, std::string name) {
  const auto store = legacy_config_var_store(name);
  if (!store) {
    co_return std::nullopt;
  }
  switch (*store) {
  case ConfigVarStore::RuntimeSettings: {
    const Database& database = context.database;
    auto job = [&database, name = std::move(name)]() -> std::optional<std::string> {
      const auto settings = load_open_nap_settings(database);
      if (!settings) {
        return std::nullopt;
      }
      return read_legacy_config_var(*settings, name);
    };
    auto value = co_await run_blocking_step(context.pool, std::move(job));
    co_return value.value_or(std::nullopt);
  }
  case ConfigVarStore::ChannelPolicy: {
    const Database& database = context.database;
    auto job = [&database] { return read_channel_create_var(database); };
    auto value = co_await run_blocking_step(context.pool, std::move(job));
    co_return value.value_or(std::nullopt);
  }
  case ConfigVarStore::LinkSettings:
    if (context.link_settings == nullptr) {
      co_return std::nullopt;
    }
    co_return co_await read_link_config_var(*context.link_settings, context.pool, name);
  case ConfigVarStore::Autostart:
    co_return co_await read_auto_startup_var(context.pool);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<ConfigVarSetResult>
change_legacy_config_var(LegacyConfigVarContext context, std::string name, std::string value,
                         std::string actor) {
  const auto store = legacy_config_var_store(name);
  if (!store) {
    co_return std::unexpected(ConfigVarSetError::InvalidValue);
  }
  switch (*store) {
  case ConfigVarStore::RuntimeSettings: {
    const Database& database = context.database;
    OpenNapSettingsControl* control = context.settings_control;
    auto job = [&database, control, name = std::move(name), value = std::move(value),
                actor = std::move(actor)]() -> ConfigVarSetResult {
      return control != nullptr ? set_legacy_config_var(*control, name, value, actor)
                                : set_legacy_config_var_stored(database, name, value, actor);
    };
    auto result = co_await run_blocking_step(context.pool, std::move(job));
    co_return result.value_or(std::unexpected(ConfigVarSetError::Failed));
  }
  case ConfigVarStore::ChannelPolicy: {
    const Database& database = context.database;
    ChannelRuntimePolicyControl& control = context.channel_policy;
    auto job = [&database, &control, value = std::move(value)]() -> ConfigVarSetResult {
      return set_channel_create_var(database, control, value);
    };
    auto result = co_await run_blocking_step(context.pool, std::move(job));
    co_return result.value_or(std::unexpected(ConfigVarSetError::Failed));
  }
  case ConfigVarStore::LinkSettings:
    co_return co_await change_link_config_var(context.link_settings, context.pool, name, value);
  case ConfigVarStore::Autostart:
    co_return co_await change_auto_startup_var(context.pool, value);
  }
  co_return std::unexpected(ConfigVarSetError::InvalidValue);
}

} // namespace kestrum

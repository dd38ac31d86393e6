#include "config_vars/legacy_config_variable_store.hpp"

namespace kestrum {

LegacyConfigVariableStore::LegacyConfigVariableStore(
    Database database, std::shared_ptr<ChannelRuntimePolicyControl> channel_policy,
    BlockingPool& pool, std::shared_ptr<OpenNapSettingsControl> settings,
    std::shared_ptr<const LinkSettingsStore> link_settings)
    : database_(std::move(database)), channel_policy_(std::move(channel_policy)), pool_(&pool),
      settings_(std::move(settings)), link_settings_(std::move(link_settings)) {}

LegacyConfigVarContext LegacyConfigVariableStore::context() const {
  return LegacyConfigVarContext{database_, *channel_policy_, *pool_, settings_.get(),
                                link_settings_.get()};
}

boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>>
LegacyConfigVariableStore::list_variables() {
  const LegacyConfigVarContext handles = context();
  std::vector<std::pair<std::string, std::string>> listed;
  for (ConfigVarEntry& entry : co_await list_legacy_config_vars(handles)) {
    listed.emplace_back(std::move(entry.name), std::move(entry.value));
  }
  co_return listed;
}

boost::asio::awaitable<std::optional<std::string>>
LegacyConfigVariableStore::read_variable(std::string name) {
  const LegacyConfigVarContext handles = context();
  co_return co_await get_legacy_config_var(handles, std::move(name));
}

boost::asio::awaitable<bool> LegacyConfigVariableStore::change_variable(std::string name,
                                                                        std::string value,
                                                                        std::string actor) {
  const LegacyConfigVarContext handles = context();
  const ConfigVarSetResult changed =
      co_await change_legacy_config_var(handles, std::move(name), std::move(value), std::move(actor));
  co_return changed.has_value();
}

} // namespace kestrum

#pragma once

// The session runtime's configuration-variable store over the server's real stores
// (server_config_vars.hpp): the main database, the live channel policy, the live
// settings control and, when there is one, the link settings store, with the blocking
// work on `pool`. The service installs one in the runtime record at start.
//
// Holds shared handles (the pool by pointer: it must outlive the store). Thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config_vars/server_config_vars.hpp"
#include "runtime/config_variable_store.hpp"

namespace kestrum {

class LegacyConfigVariableStore final : public ConfigVariableStore {
public:
  LegacyConfigVariableStore(Database database,
                            std::shared_ptr<ChannelRuntimePolicyControl> channel_policy,
                            BlockingPool& pool, std::shared_ptr<OpenNapSettingsControl> settings,
                            std::shared_ptr<const LinkSettingsStore> link_settings);

  boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> list_variables() override;
  boost::asio::awaitable<std::optional<std::string>> read_variable(std::string name) override;
  boost::asio::awaitable<bool> change_variable(std::string name, std::string value,
                                               std::string actor) override;

private:
  [[nodiscard]] LegacyConfigVarContext context() const;

  Database database_;
  std::shared_ptr<ChannelRuntimePolicyControl> channel_policy_;
  BlockingPool* pool_;
  std::shared_ptr<OpenNapSettingsControl> settings_;
  std::shared_ptr<const LinkSettingsStore> link_settings_;
};

} // namespace kestrum

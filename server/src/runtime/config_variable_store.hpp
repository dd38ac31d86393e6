#pragma once

// ConfigVariableStore: the server's classic configuration variables as the session
// runtime reads and changes them (client message 810). The service installs the one over
// its stores (config_vars/legacy_config_variable_store.hpp) in the runtime record's
// `config_variables`; without one the variable commands answer nothing.
//
// Names are given lower-cased; the store checks no access right (the caller does).
// Thread-safe; each operation may wait for the blocking-work pool.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kestrum {

class ConfigVariableStore {
public:
  virtual ~ConfigVariableStore() = default;
  // Every readable (name, value), in the table's order.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>>
  list_variables() = 0;
  // The value of `name`; none for an unknown name or an unreadable store.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>>
  read_variable(std::string name) = 0;
  // Changes `name` to `value` on behalf of `actor`; true when the change was made.
  [[nodiscard]] virtual boost::asio::awaitable<bool>
  change_variable(std::string name, std::string value, std::string actor) = 0;
};

} // namespace kestrum

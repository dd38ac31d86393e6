#pragma once

// The stored OpenNap settings loaded on the blocking-work pool, for the administration's
// handlers and the service tasks that read the settings as stored, not as live.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "persistence/database/database.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

// None when the load failed or was lost. `database` is taken by value: the load runs
// after the caller's expression.
[[nodiscard]] boost::asio::awaitable<std::optional<OpenNapSettings>>
load_settings_step(BlockingPool& pool, Database database);

} // namespace kestrum
